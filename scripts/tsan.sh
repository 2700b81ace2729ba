#!/usr/bin/env bash
# Builds the module and the test providers with ThreadSanitizer into
# build/tsan and runs the thread tests (pytest -m threads) against that
# build. Arguments go to pytest (scripts/tsan.sh -k unload).
# An already active virtual environment is used as it is; otherwise the
# project's .venv is set up as for run-tests.sh.
set -euo pipefail
if [ -n "${VIRTUAL_ENV:-}" ]; then
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
else
  . "$(dirname "$0")/setup.sh"
fi
cd "$ROOT"

BUILD="$ROOT/build/tsan"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
  -DCMAKE_BUILD_TYPE=Debug -DPKCS11_LOWLEVEL_TSAN=ON -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD"

# The interpreter is not instrumented: the runtime must be loaded before
# anything else, and the interpreter's own synchronisation (its lock, its
# reference counts) is invisible to it. tests/sanitizer/tsan.supp names what
# that makes it report inside the interpreter; nothing of the package's.
CXX_COMPILER=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
export LD_PRELOAD="$("$CXX_COMPILER" -print-file-name=libtsan.so)"
REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export PYTHONMALLOC=malloc
export TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/tsan.supp:log_path=$REPORTS/report:second_deadlock_stack=1:report_signal_unsafe=0"
export PKCS11_LOWLEVEL_PATH="$BUILD"
export PKCS11_TEST_PROVIDERS="$BUILD/tests/providers"
cd "$ROOT/tests"
status=0
python -m pytest -q -p no:xdist -m threads "$@" || status=$?
if compgen -G "$REPORTS/report.*" >/dev/null; then
  echo "== ThreadSanitizer reports ($REPORTS)" >&2
  cat "$REPORTS"/report.* >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
