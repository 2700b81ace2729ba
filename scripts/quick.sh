#!/usr/bin/env bash
# The everyday loop: builds the current tree in place (build/dev: the module,
# its companion, the stubs and the test providers; incremental) and runs the
# whole test suite against that build over both cores (PYTEST_WORKERS).
# Nothing is installed; no sanitizer pass, no other Python versions: the full
# command, ./run-tests.sh, runs those. Arguments go to pytest
# (scripts/quick.sh -k loading, scripts/quick.sh -m "not tooling").
set -euo pipefail
. "$(dirname "$0")/setup.sh"
cd "$ROOT"

BUILD="$ROOT/build/dev"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
  -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" >/dev/null
export PKCS11_LOWLEVEL_PATH="$BUILD"
export PKCS11_TEST_PROVIDERS="$BUILD/tests/providers"
cd "$ROOT/tests"
exec python -m pytest -q -n "${PYTEST_WORKERS:-2}" --dist loadgroup "$@"
