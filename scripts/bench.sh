#!/usr/bin/env bash
# Builds the module, the test providers and the benchmark's C side in Release
# mode into build/bench (as `pip install .` builds the module), installs the
# peer the benchmark compares with (python-pkcs11, from PyPI) into
# build/bench-peers, for the benchmark only, and runs bench/run.py against
# that build. Arguments go to bench/run.py (scripts/bench.sh --rounds 7);
# with --threads first, to bench/threads.py instead (the concurrent path
# under threads: scripts/bench.sh --threads --seconds 3). An
# already active virtual environment is used as it is; otherwise the
# project's .venv is set up as for run-tests.sh.
set -euo pipefail
if [ -n "${VIRTUAL_ENV:-}" ]; then
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
else
  . "$(dirname "$0")/setup.sh"
fi

BUILD="$ROOT/build/bench"
PEERS="$ROOT/build/bench-peers"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" -DCMAKE_BUILD_TYPE=Release \
  -DPKCS11_LOWLEVEL_BUILD_TESTS=ON -DPKCS11_LOWLEVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
if [ ! -d "$PEERS/pkcs11" ]; then
  python -m pip install --quiet --target "$PEERS" python-pkcs11 ||
    echo "bench.sh: python-pkcs11 could not be installed; its column stays empty" >&2
fi
if [ "${1:-}" = "--threads" ]; then
  shift
  python "$ROOT/bench/threads.py" --build "$BUILD" --peers "$PEERS" "$@"
else
  python "$ROOT/bench/run.py" --build "$BUILD" --peers "$PEERS" "$@"
fi
