#!/usr/bin/env bash
# The quick loop run again and again on a loaded machine, to find tests whose
# outcome depends on timing or on the order in which they run: stress-ng
# keeps the chosen CPUs busy (a worker per CPU) while scripts/quick.sh runs
# on the same CPUs, RUNS times; the failures of every run are listed at the
# end, and the status is that of the worst run. Not part of ./run-tests.sh.
#
#   LOADED_RUNS=10 LOADED_CPUS=0-5 scripts/loaded.sh [pytest args]
#
# LOADED_CPUS is a taskset list (default: every CPU); PYTEST_WORKERS defaults
# to the number of those CPUs. LOADED_ORDER=random runs the tests in a new
# random order each time (pytest-randomly, installed for these runs only
# into build/loaded-plugins; the seed of each run is printed).
set -euo pipefail
. "$(dirname "$0")/setup.sh"
cd "$ROOT"

if ! command -v stress-ng >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq stress-ng >/dev/null
  else
    echo "stress-ng is missing: sudo apt-get install -y stress-ng" >&2
    exit 1
  fi
fi

runs=${LOADED_RUNS:-10}
cpus=${LOADED_CPUS:-0-$(($(nproc) - 1))}
count=$(taskset -c "$cpus" nproc)
export PYTEST_WORKERS=${PYTEST_WORKERS:-$count}

extra=()
if [ "${LOADED_ORDER:-}" = random ]; then
  plugins="$ROOT/build/loaded-plugins"
  # The plugin alone: pytest and the rest stay those of .venv.
  [ -d "$plugins/pytest_randomly" ] || python -m pip install -q --no-deps --target "$plugins" pytest-randomly
  export PYTHONPATH="$plugins${PYTHONPATH:+:$PYTHONPATH}"
  extra=(-p randomly)
else
  extra=(-p no:randomly)
fi

taskset -c "$cpus" stress-ng --cpu "$count" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT

logs="$ROOT/build/loaded-logs"
mkdir -p "$logs"
worst=0
for run in $(seq 1 "$runs"); do
  status=0 seed=()
  [ "${LOADED_ORDER:-}" = random ] && seed=("--randomly-seed=$((RANDOM * 32768 + RANDOM))")
  taskset -c "$cpus" "$ROOT/scripts/quick.sh" "${extra[@]}" "${seed[@]}" -rfEs "$@" >"$logs/run-$run.log" 2>&1 ||
    status=$?
  echo "run $run: $(tail -n 1 "$logs/run-$run.log") ${seed[*]} (log: $logs/run-$run.log)"
  grep -E "^(FAILED|ERROR|SKIPPED) " "$logs/run-$run.log" || true
  [ "$status" -gt "$worst" ] && worst=$status
done
exit "$worst"
