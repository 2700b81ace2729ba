#!/usr/bin/env bash
# Builds the module and the test providers with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and runs the test suite against
# that build. Arguments go to pytest (scripts/sanitize.sh -k memory).
# An already active virtual environment is used as it is; otherwise the
# project's .venv is set up as for run-tests.sh.
set -euo pipefail
if [ -n "${VIRTUAL_ENV:-}" ]; then
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
else
  . "$(dirname "$0")/setup.sh"
fi
cd "$ROOT"

BUILD="$ROOT/build/asan"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
  -DCMAKE_BUILD_TYPE=Debug -DPKCS11_LOWLEVEL_SANITIZE=ON -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD"

# The interpreter is not instrumented: the sanitizer runtimes must be loaded
# before anything else. They come from the compiler that built the module.
CXX_COMPILER=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
export LD_PRELOAD="$("$CXX_COMPILER" -print-file-name=libasan.so):$("$CXX_COMPILER" -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0
export PKCS11_LOWLEVEL_PATH="$BUILD"
export PKCS11_TEST_PROVIDERS="$BUILD/tests/providers"
cd "$ROOT/tests"
python -m pytest -q "$@"
