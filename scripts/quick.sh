#!/usr/bin/env bash
# The everyday loop: builds the current tree in place (build/dev: the module,
# its companion, the stubs and the test providers; incremental) and runs the
# whole test suite against that build over both cores (PYTEST_WORKERS).
# Nothing is installed; no sanitizer pass, no other Python versions: the full
# command, ./run-tests.sh, runs those. Arguments go to pytest
# (scripts/quick.sh -k loading, scripts/quick.sh -m "not tooling").
# build/test-artifacts/quick-summary.md keeps the run's counts and times.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
. "$ROOT/scripts/summary.sh"
cd "$ROOT"
SUMMARY_ARGS="$*"

BUILD="$ROOT/build/dev"
start=$SECONDS
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
  -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" >/dev/null
summary_row "build/dev (incremental)" done "" $((SECONDS - start))
export PKCS11_LOWLEVEL_PATH="$BUILD"
export PKCS11_TEST_PROVIDERS="$BUILD/tests/providers"
cd "$ROOT/tests"
pass_run "the suite, against build/dev" python -m pytest -q -n "${PYTEST_WORKERS:-2}" --dist loadgroup "$@"
summary_write "$ROOT/build/test-artifacts/quick-summary.md" "./run-tests.sh --quick: the last run"
exit "$PASS_STATUS"
