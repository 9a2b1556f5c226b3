#!/usr/bin/env bash
# Times both modules against their plain Python baseline (bench/) and prints
# Markdown tables. Extra arguments go to bench/bench.py (--rounds,
# --round-ms, --e2e-calls, --no-e2e).
#
# It runs in .venv, which scripts/setup.sh makes or refreshes first (PYTHON
# picks the CPython 3.12 it is made from).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
exec "$root/.venv/bin/python" "$root/bench/bench.py" "$@"
