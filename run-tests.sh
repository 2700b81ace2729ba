#!/usr/bin/env bash
# Installs what is missing, builds the package and the test providers, and
# runs the whole test suite.
. "$(dirname "$0")/scripts/setup.sh"
cd "$ROOT"

install_package
cmake -S "$ROOT" -B "$ROOT/build/test-providers" -G Ninja \
  -DPKCS11_LOWLEVEL_BUILD_MODULE=OFF -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/test-providers" >/dev/null

export PKCS11_TEST_PROVIDERS="$ROOT/build/test-providers/tests/providers"
cd "$ROOT/tests"
python -m pytest -q "$@"
