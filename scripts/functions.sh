# shellcheck shell=bash
# Functions shared by scripts/setup.sh and scripts/sid-chroot.sh (sourced;
# they use $ROOT, the repository root).

# opencryptoki_has_test_slot CONF: whether opencryptoki's configuration file
# CONF already has the tests' software-token slot.
opencryptoki_has_test_slot() {
  grep -Eq '^[[:space:]]*tokname[[:space:]]*=[[:space:]]*lowlevel-test[[:space:]]*$' "$1"
}

# add_opencryptoki_test_slot CONF: appends the tests' slot to CONF, with the
# first free slot number from 42 on (root only: the file is root's).
add_opencryptoki_test_slot() {
  local conf=$1 slot=42
  while grep -Eq "^[[:space:]]*slot[[:space:]]+$slot([^0-9]|\$)" "$conf"; do slot=$((slot + 1)); done
  cat >>"$conf" <<EOS

# The pkcs11-lowlevel test suite's throwaway token (scripts/setup.sh).
slot $slot
{
stdll = libpkcs11_sw.so
tokname = lowlevel-test
description = "pkcs11-lowlevel test token"
}
EOS
  echo "Added the test slot $slot (token store /var/lib/opencryptoki/lowlevel-test) to $conf"
}

# install_requirements VENV: the tools of a development build and of the
# tests, again whenever their lists change: pyproject.toml's build
# requirements and `test` extra (the lists `pip install .` and
# `pip install .[test]` use) and scripts/requirements.txt (what a build
# without isolation needs besides).
install_requirements() {
  local python="$1/bin/python" stamp="$1/.requirements-installed"
  if [ -f "$stamp" ] && [ ! "$ROOT/pyproject.toml" -nt "$stamp" ] && [ ! "$ROOT/scripts/requirements.txt" -nt "$stamp" ]; then
    return 0
  fi
  "$python" -m pip install -q --upgrade pip || return
  "$python" -c 'import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
print(*project["build-system"]["requires"], *project["project"]["optional-dependencies"]["test"], sep="\n")' \
    "$ROOT/pyproject.toml" | "$python" -m pip install -q -r /dev/stdin -r "$ROOT/scripts/requirements.txt" || return
  touch "$stamp"
}
