#!/usr/bin/env bash
# Builds the module and the test providers with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and runs the test suite against
# that build, but for the tests marked `tooling`, over two workers
# (PYTEST_WORKERS). Arguments go to pytest (scripts/sanitize.sh -k memory).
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
# Every Python object comes from malloc, so that LeakSanitizer sees the
# references between them (pymalloc's arenas are invisible to it) and reports
# only memory nothing points to. Allocation stacks are taken by the fast,
# frame-pointer unwinder: the module and the test providers keep their frame
# pointers (-fno-omit-frame-pointer), so a report names the frame that
# allocated and the frames of ours above it, and the suppressions (which name
# a function or a library of other code, where the allocation happens) still
# match. The slow unwinder, taken on every allocation of the interpreter,
# cost most of the pass. A smaller quarantine keeps freed memory out of reuse
# long enough for a test's use after free and makes the processes that the
# fuzz and the fresh-interpreter cases fork smaller.
# Reports go to files: a test subprocess that leaks or trips a check fails
# the run even if the test itself did not look.
REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="${SANITIZER_UNWIND:-}detect_leaks=1:malloc_context_size=30:quarantine_size_mb=32:log_path=$REPORTS/report"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$REPORTS/report"
export PKCS11_LOWLEVEL_PATH="$BUILD"
export PKCS11_TEST_PROVIDERS="$BUILD/tests/providers"
cd "$ROOT/tests"
status=0
# Tooling (mypy, packaging, cross-builds) checks no memory of ours: it runs
# once, in the pass without sanitizers.
python -m pytest -q -n "${PYTEST_WORKERS:-2}" --dist loadgroup -m "not tooling" "$@" || status=$?
if compgen -G "$REPORTS/report.*" >/dev/null; then
  echo "== Sanitizer reports ($REPORTS)" >&2
  cat "$REPORTS"/report.* >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
