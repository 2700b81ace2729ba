# Sourced by scripts/sanitize.sh and scripts/tsan.sh: what a pass against a
# sanitizer build shares. An already active virtual environment is used as it
# is; otherwise the project's .venv is set up as for run-tests.sh.
set -euo pipefail
if [ -n "${VIRTUAL_ENV:-}" ]; then
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
else
  . "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
fi
cd "$ROOT"

# sanitizer_build NAME CMAKE_OPTION RUNTIME...: builds the module and the
# test providers (Debug) into build/NAME with CMAKE_OPTION=ON, preloads the
# runtimes named (the interpreter is not instrumented: they must be loaded
# before anything else; they come from the compiler that built the module),
# and points the tests at that build. Every Python object comes from malloc,
# where the runtimes see it. Reports go to files in $REPORTS (emptied here):
# a program a test runs that trips a check fails the pass even if the test
# itself did not look.
sanitizer_build() {
  local name=$1 option=$2 runtime preload=""
  shift 2
  BUILD="$ROOT/build/$name"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
    -DCMAKE_BUILD_TYPE=Debug "-D$option=ON" -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
  cmake --build "$BUILD"
  local compiler
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  for runtime in "$@"; do
    preload="${preload:+$preload:}$("$compiler" -print-file-name="$runtime")"
  done
  export LD_PRELOAD="$preload"
  REPORTS="$BUILD/sanitizer-reports"
  rm -rf "$REPORTS" && mkdir -p "$REPORTS"
  export PYTHONMALLOC=malloc
  export PKCS11_LOWLEVEL_PATH="$BUILD"
  export PKCS11_TEST_PROVIDERS="$BUILD/tests/providers"
}

# run_reported TITLE PYTEST_ARGS...: pytest in tests/, then any report the
# runtimes wrote, printed; a report fails the pass. Exits with the status.
run_reported() {
  local title=$1 status=0
  shift
  cd "$ROOT/tests"
  python -m pytest -q "$@" || status=$?
  # A report that holds nothing but LeakSanitizer's own fatal error (its
  # tracer crashed while it stopped a program's threads at exit, seen under
  # heavy load) is a fault of the tool, not a finding: set aside and named.
  # tests/support/processes.py runs such a program once more where it can.
  local report
  for report in "$REPORTS"/report.*; do
    [ -e "$report" ] || continue
    if grep -q "LeakSanitizer has encountered a fatal error" "$report" &&
       ! grep -Eq "ERROR: (Address|Leak|UndefinedBehavior|Thread)Sanitizer|runtime error:" "$report"; then
      mkdir -p "$REPORTS/tool-crashes"
      mv "$report" "$REPORTS/tool-crashes/"
      echo "== $title: LeakSanitizer's tracer crashed in process ${report##*.} (set aside in $REPORTS/tool-crashes)" >&2
    fi
  done
  if compgen -G "$REPORTS/report.*" >/dev/null; then
    echo "== $title reports ($REPORTS)" >&2
    cat "$REPORTS"/report.* >&2
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}
