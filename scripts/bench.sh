#!/usr/bin/env bash
# Builds the module, the test providers and the benchmark's C side in Release
# mode into build/bench (as `pip install .` builds the module) and runs
# bench/run.py against that build. Arguments go to bench/run.py
# (scripts/bench.sh --rounds 7). An already active virtual environment is
# used as it is; otherwise the project's .venv is set up as for run-tests.sh.
set -euo pipefail
if [ -n "${VIRTUAL_ENV:-}" ]; then
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
else
  . "$(dirname "$0")/setup.sh"
fi

BUILD="$ROOT/build/bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v python)" -DCMAKE_BUILD_TYPE=Release \
  -DPKCS11_LOWLEVEL_BUILD_TESTS=ON -DPKCS11_LOWLEVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" >/dev/null
python "$ROOT/bench/run.py" --build "$BUILD" "$@"
