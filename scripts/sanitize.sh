#!/usr/bin/env bash
# Builds the module and the test providers with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and runs the test suite against
# that build, but for the tests marked `tooling`, over two workers
# (PYTEST_WORKERS). Arguments go to pytest (scripts/sanitize.sh -k memory).
. "$(dirname "$0")/sanitizers.sh"
sanitizer_build asan PKCS11_LOWLEVEL_SANITIZE libasan.so libubsan.so

# With PYTHONMALLOC=malloc every Python object is a malloc block, so that
# LeakSanitizer sees the references between them (pymalloc's arenas are
# invisible to it) and reports only memory nothing points to. Allocation
# stacks are taken by the fast, frame-pointer unwinder: the module and the
# test providers keep their frame pointers (-fno-omit-frame-pointer), so a
# report names the frame that allocated and the frames of ours above it, and
# the suppressions (which name a function or a library of other code, where
# the allocation happens) still match. The slow unwinder, taken on every
# allocation of the interpreter, cost most of the pass. A smaller quarantine
# keeps freed memory out of reuse long enough for a test's use after free
# and makes the processes that the fuzz and the fresh-interpreter cases fork
# smaller.
export ASAN_OPTIONS="${SANITIZER_UNWIND:-}detect_leaks=1:malloc_context_size=30:quarantine_size_mb=32:log_path=$REPORTS/report"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$REPORTS/report"
# Tooling (mypy, packaging, cross-builds) checks no memory of ours: it runs
# once, in the pass without sanitizers.
run_reported Sanitizer -n "${PYTEST_WORKERS:-2}" --dist loadgroup -m "not tooling" "$@"
