#!/usr/bin/env bash
# Builds the module and the test providers with ThreadSanitizer into
# build/tsan and runs the thread tests (pytest -m threads) against that
# build. Arguments go to pytest (scripts/tsan.sh -k unload).
. "$(dirname "$0")/sanitizers.sh"
sanitizer_build tsan PKCS11_LOWLEVEL_TSAN libtsan.so

# What the uninstrumented interpreter does without pthreads (its reference
# counts, its atomics) is invisible to ThreadSanitizer.
# tests/sanitizer/tsan.supp names what that makes it report inside the
# interpreter; nothing of the package's.
export TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/tsan.supp:log_path=$REPORTS/report:second_deadlock_stack=1:report_signal_unsafe=0"
run_reported ThreadSanitizer -m threads "$@"
