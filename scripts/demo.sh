#!/usr/bin/env bash
# Builds and installs the modules into .venv, then runs the host-style demo
# against the stand-in services.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
exec "$root/.venv/bin/python" examples/host_demo.py "$@"
