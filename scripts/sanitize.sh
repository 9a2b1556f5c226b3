#!/usr/bin/env bash
# Runs the whole test suite in the two extra ways CI uses:
#
#   asan  both modules built with AddressSanitizer and UndefinedBehavior-
#         Sanitizer into a folder of their own, and the suite run against
#         that build, with the sanitizer runtime preloaded;
#   dev   the suite under `python -X dev` (the interpreter's debug memory
#         hooks, faulthandler, resource warnings), against the modules the
#         interpreter finds.
#
# usage: scripts/sanitize.sh [asan|dev|all] [pytest arguments...]   (default: all)
#
# The suite runs in .venv, which scripts/setup.sh makes or refreshes first
# (PYTHON picks the CPython 3.12 it is made from, as for setup.sh).
# BUILD_DIR where the sanitized build goes; default build/sanitize.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf 'sanitize: %s\n' "$*" >&2; }
die() { printf 'sanitize: error: %s\n' "$*" >&2; exit 1; }

mode="${1:-all}"
[[ $# -gt 0 ]] && shift
case "$mode" in
    asan|dev) ;;
    all)
        # Each run in a shell of its own, so that both run and either fails.
        status=0
        bash "${BASH_SOURCE[0]}" asan "$@" || status=1
        bash "${BASH_SOURCE[0]}" dev "$@" || status=1
        exit "$status"
        ;;
    *) die "unknown mode '$mode' (asan, dev or all)";;
esac

bash "$root/scripts/setup.sh"
python="$root/.venv/bin/python"
[[ -x "$python" ]] || die "no interpreter at $python"
# The environment's own tools (cmake and ninja, when setup.sh had to install
# them) come first.
PATH="$(dirname "$python"):$PATH"

# Runs the suite in one interpreter that first imports both modules and
# checks that they come from `dir` (when one is given): the very modules the
# suite then tests, not a plain build found earlier on sys.path.
run_suite() {
    local dir="$1"; shift
    local envs=()
    while [[ $# -gt 0 && "$1" != -- ]]; do envs+=("$1"); shift; done
    [[ $# -gt 0 ]] && shift
    cd "$root"
    env "${envs[@]}" "$python" "${PYFLAGS[@]}" -c '
import pathlib, sys
wanted, standins, tests = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.append(standins)  # the stand-in host settings, for the import
import informations, download_window
for module in (informations, download_window):
    origin = pathlib.Path(module.__file__).resolve()
    if wanted and pathlib.Path(wanted).resolve() not in origin.parents:
        sys.exit(f"sanitize: {module.__name__} comes from {origin}, not from {wanted}")
    print(f"sanitize: testing {origin}", file=sys.stderr)
sys.path.remove(standins)
import pytest
sys.exit(pytest.main([tests, *sys.argv[4:]]))
' "$dir" "$root/standins" "$root/tests" "$@"
}

run_asan() {
    local build="${BUILD_DIR:-$root/build/sanitize}"
    local modules="$build/modules"
    local generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    say "building the sanitized modules in $build"
    cmake -S "$root" -B "$build" "${generator[@]}" \
        -DPython_EXECUTABLE="$python" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKESP_EXTRA_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" >/dev/null
    cmake --build "$build"
    rm -rf "$modules"
    cmake --install "$build" --prefix "$modules" >/dev/null

    # The runtime must be the one of the compiler that built the modules.
    local cxx asan stdcxx
    cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
    asan="$("$cxx" -print-file-name=libasan.so)"
    stdcxx="$("$cxx" -print-file-name=libstdc++.so)"
    [[ -f "$asan" ]] || die "$cxx has no libasan.so"
    [[ -f "$stdcxx" ]] || die "$cxx has no libstdc++.so"

    # The interpreter is no C++ program: libstdc++ is preloaded right after
    # the sanitizer runtime, so that the runtime finds the real __cxa_throw
    # when it starts. The interpreter itself leaks at exit, hence no leak
    # report; PYTHONMALLOC=malloc sends every object through the sanitizer.
    local envs=(
        "LD_PRELOAD=$asan $stdcxx"
        "ASAN_OPTIONS=detect_leaks=0"
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
        "PYTHONMALLOC=malloc"
        "PYTHONPATH=$modules${PYTHONPATH:+:$PYTHONPATH}"
    )
    say "the suite under AddressSanitizer and UndefinedBehaviorSanitizer"
    PYFLAGS=(-P)
    run_suite "$modules" "${envs[@]}" -- "$@"
}

run_dev() {
    say "the suite under python -X dev"
    PYFLAGS=(-P -X dev)
    run_suite "" "PYTHONPATH=${PYTHONPATH:-}" -- "$@"
}

"run_$mode" "$@"
