#!/usr/bin/env bash
# Builds and installs the modules into .venv, then runs the test suite
# against the installed modules. Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
exec "$root/.venv/bin/python" -m pytest -q tests "$@"
