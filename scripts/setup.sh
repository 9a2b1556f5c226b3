#!/usr/bin/env bash
# Finds CPython 3.12, makes (or refreshes) the virtual environment .venv at
# the repository root, and builds and installs both modules into it.
#
# PYTHON=/path/to/python3.12 picks the interpreter; otherwise the newest
# pyenv 3.12.x, otherwise python3.12 on PATH.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

say() { printf 'setup: %s\n' "$*" >&2; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

is_python312() {
    [[ -x "$1" ]] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null
}

find_python() {
    if [[ -n "${PYTHON:-}" ]]; then
        is_python312 "$PYTHON" || die "PYTHON=$PYTHON is not a CPython 3.12 interpreter"
        printf '%s\n' "$PYTHON"
        return
    fi
    local roots=() r candidate
    if command -v pyenv >/dev/null 2>&1; then
        roots+=("$(pyenv root 2>/dev/null || true)")
    fi
    roots+=("${PYENV_ROOT:-}" "$HOME/.pyenv")
    for r in "${roots[@]}"; do
        [[ -n "$r" && -d "$r/versions" ]] || continue
        # Newest 3.12.x first; the version sort keeps 3.12.10 above 3.12.9.
        while IFS= read -r candidate; do
            if is_python312 "$candidate/bin/python3.12"; then
                printf '%s\n' "$candidate/bin/python3.12"
                return
            fi
        done < <(find "$r/versions" -mindepth 1 -maxdepth 1 -name '3.12.*' | sort -rV)
    done
    if command -v python3.12 >/dev/null 2>&1 && is_python312 "$(command -v python3.12)"; then
        command -v python3.12
        return
    fi
    die "no CPython 3.12 found: set PYTHON=/path/to/python3.12, or install 3.12 (pyenv install 3.12)"
}

python="$(find_python)"
"$python" -c 'import sys; sys.exit(sys.implementation.name != "cpython")' \
    || die "$python is not CPython"
include="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
[[ -f "$include/Python.h" ]] \
    || die "$python has no development headers ($include/Python.h missing): install python3.12-dev"

venv="$root/.venv"
if ! is_python312 "$venv/bin/python"; then
    say "making $venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check)

cmake_ok() {
    command -v cmake >/dev/null 2>&1 || return 1
    local v
    v="$(cmake --version 2>/dev/null | sed -n '1s/[^0-9]*\([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p')"
    # v >= 3.18 when 3.18 sorts first.
    [[ -n "$v" && "$(printf '3.18\n%s\n' "$v" | sort -V | head -n1)" == "3.18" ]]
}

tools=(scikit-build-core pytest hypothesis requests)
if ! cmake_ok; then
    tools+=(cmake ninja)
fi
say "installing build and test tools: ${tools[*]}"
"${pip[@]}" install -q "${tools[@]}"

# The build directory is kept so that a rebuild only compiles what changed.
say "building and installing the modules"
"${pip[@]}" install -q --no-build-isolation --no-deps --force-reinstall \
    --config-settings=build-dir="$root/build/venv" "$root"
# Importing needs the host's settings package, so only look the module up;
# -P keeps the source tree off sys.path, so the installed one is found.
"$venv/bin/python" -P -c '
import importlib.machinery as m, importlib.util as u, sys
found = u.find_spec("informations")
sys.exit(not (found and found.origin and found.origin.endswith(tuple(m.EXTENSION_SUFFIXES))))
' || die "informations is not installed in $venv"
say "ready: $venv"
