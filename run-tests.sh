#!/usr/bin/env bash
# Installs what is missing, builds the package and the test providers, and
# runs the whole test suite: once against the installed package, once more
# against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Arguments go to pytest in both runs (./run-tests.sh -k loading).
. "$(dirname "$0")/scripts/setup.sh"
cd "$ROOT"

install_package
cmake -S "$ROOT" -B "$ROOT/build/test-providers" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
  -DPKCS11_LOWLEVEL_BUILD_MODULE=OFF -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/test-providers" >/dev/null

echo "== Test suite against the installed package"
(
  export PKCS11_TEST_PROVIDERS="$ROOT/build/test-providers/tests/providers"
  cd "$ROOT/tests"
  python -m pytest -q "$@"
)

echo "== Test suite against the sanitizer build"
"$ROOT/scripts/sanitize.sh" "$@"
