#!/usr/bin/env bash
# Installs what is missing, builds the package and the test providers, and
# runs the whole test suite, each pass over both cores (pytest-xdist):
#  - against the package installed into .venv (CPython 3.11), every test;
#  - against a build with AddressSanitizer and UndefinedBehaviorSanitizer
#    (scripts/sanitize.sh), every test but the tooling (mypy, packaging,
#    cross-builds), which checks no memory of ours;
#  - the thread tests against a ThreadSanitizer build (scripts/tsan.sh), where
#    the toolchain has one;
#  - for each further CPython the package supports that is installed here
#    (3.12, 3.13: on PATH or under pyenv), against the package built and
#    installed into a virtual environment of that version (.venv-3.12, ...),
#    without the tests that do not depend on the interpreter and take
#    longest (the sdist/wheel check, the Windows cross-build, the docs site);
#  - the same on CPython 3.14 and 3.15, from Debian unstable's packages in a
#    chroot kept outside the clone (scripts/sid-chroot.sh; as root), or
#    skipped with the reason where that chroot cannot be had.
# The last lines say which passes ran; build/test-artifacts/summary.md keeps
# each pass's result, pytest's counts and its time (scripts/summary.sh).
# Arguments go to pytest in every pass (./run-tests.sh -k loading).
#
# ./run-tests.sh --quick [pytest args]: the everyday loop instead, the whole
# suite once against an in-place build of the current tree (scripts/quick.sh).
if [ "${1:-}" = "--quick" ]; then
  shift
  exec "$(dirname "$0")/scripts/quick.sh" "$@"
fi
. "$(dirname "$0")/scripts/setup.sh"
. "$ROOT/scripts/summary.sh"
cd "$ROOT"
SUMMARY_ARGS="$*"

EXTRA_VERSIONS=(3.12 3.13)
SID_VERSIONS=(3.14 3.15)
PER_VERSION_IGNORED=(--ignore=test_packaging.py --ignore=test_windows_build.py --ignore=test_site.py)

install_package
cmake -S "$ROOT" -B "$ROOT/build/test-providers" -G Ninja -DPython_EXECUTABLE="$(command -v python)" \
  -DPKCS11_LOWLEVEL_BUILD_MODULE=OFF -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/test-providers" >/dev/null
export PKCS11_TEST_PROVIDERS="$ROOT/build/test-providers/tests/providers"
main_version=$(python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
summary_row "set-up and builds" done "" "$SECONDS"

ran=() failed=() missing=() skipped=()
in_tests() {  # in_tests COMMAND...: COMMAND run in tests/ (in a subshell)
  (cd "$ROOT/tests" && "$@")
}
record() {  # record NAME STATUS
  if [ "$2" -eq 0 ]; then ran+=("$1"); else failed+=("$1"); fi
}

PYTEST_PARALLEL=(-n "${PYTEST_WORKERS:-2}" --dist loadgroup)
# Every pass names what it skipped and why.
set -- -rs "$@"

echo "== Test suite against the installed package (CPython $main_version)"
pass_run "CPython $main_version" in_tests python -m pytest -q "${PYTEST_PARALLEL[@]}" "$@"
record "CPython $main_version" "$PASS_STATUS"

echo "== Test suite against the sanitizer build (CPython $main_version)"
pass_run "CPython $main_version with sanitizers" "$ROOT/scripts/sanitize.sh" "$@"
record "CPython $main_version with sanitizers" "$PASS_STATUS"

if [ -x "$ROOT/scripts/tsan.sh" ]; then
  echo "== Thread tests against the ThreadSanitizer build (CPython $main_version)"
  pass_run "CPython $main_version with ThreadSanitizer" "$ROOT/scripts/tsan.sh" "$@"
  record "CPython $main_version with ThreadSanitizer" "$PASS_STATUS"
fi

# The interpreter for a version: pythonX.Y on PATH, else the newest pyenv
# build; the first that runs and can make a venv (a pyenv shim on PATH
# may not run when another version is selected).
find_python() {
  local version=$1 candidate
  for candidate in $(command -v "python$version" 2>/dev/null) \
      $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version" 2>/dev/null | sort -rV); do
    if "$candidate" -c 'import venv, ensurepip' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# suite_on VERSION INTERPRETER [pytest args]: its own venv (.venv-X.Y) and
# build tree (build/<wheel tag>), then the suite against that installation.
suite_on() {
  local version=$1 interpreter=$2 venv="$ROOT/.venv-$1"
  shift 2
  [ -x "$venv/bin/python" ] || "$interpreter" -m venv "$venv" || return
  install_requirements "$venv" || return
  # The venv's bin first on PATH: the build finds its SWIG and CMake there.
  PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install -q --no-build-isolation "$ROOT" || return
  (cd "$ROOT/tests" && "$venv/bin/python" -m pytest -q "${PYTEST_PARALLEL[@]}" "${PER_VERSION_IGNORED[@]}" "$@")
}

for version in "${EXTRA_VERSIONS[@]}"; do
  [ "$version" != "$main_version" ] || continue
  if ! interpreter=$(find_python "$version"); then
    missing+=("$version")
    summary_row "CPython $version" "not installed here"
    continue
  fi
  echo "== Test suite against the installed package (CPython $version: $interpreter, without ${PER_VERSION_IGNORED[*]#--ignore=})"
  pass_run "CPython $version" suite_on "$version" "$interpreter" "$@"
  record "CPython $version" "$PASS_STATUS"
done

# 3.14 and 3.15 in the Debian sid chroot (exit status 77: it cannot be had
# here, and the note says why).
note=$(mktemp)
trap 'rm -f "$note"' EXIT
for version in "${SID_VERSIONS[@]}"; do
  echo "== Test suite against the installed package (CPython $version in Debian sid: scripts/sid-chroot.sh, without ${PER_VERSION_IGNORED[*]#--ignore=})"
  : >"$note"
  pass_run "CPython $version (Debian sid)" in_tests env PKCS11_LOWLEVEL_SKIP_NOTE="$note" \
    "$ROOT/scripts/sid-chroot.sh" "$version" "${PER_VERSION_IGNORED[@]}" "$@" </dev/null
  if [ "$PASS_STATUS" -eq 77 ]; then
    skipped+=("CPython $version ($(cat "$note"))")
    unset 'SUMMARY_ROWS[-1]'
    summary_row "CPython $version (Debian sid)" "not run: $(cat "$note")"
  else
    record "CPython $version" "$PASS_STATUS"
  fi
done

summary_write "$ROOT/build/test-artifacts/summary.md" "./run-tests.sh: the passes of the last whole run"
echo "== Suite passed on: ${ran[*]:-none}"
[ ${#missing[@]} -eq 0 ] || echo "== Not installed here, not tested: CPython ${missing[*]}"
for pass in "${skipped[@]}"; do
  echo "== Not tested: $pass"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED on: ${failed[*]}"
  exit 1
fi
