#!/usr/bin/env bash
# scripts/sid-chroot.sh VERSION [pytest args]: the test suite on a CPython
# that Debian 12 and 13 do not have (3.14, 3.15), from Debian unstable's
# python3.X-dev, in a chroot kept outside the clone.
#
# The chroot (a minimal Debian sid made with debootstrap, with the
# interpreters, g++, OpenSSL's command and the test provider families) is
# kept in ${XDG_CACHE_HOME:-~/.cache}/pkcs11-lowlevel/sid-chroot
# (PKCS11_LOWLEVEL_SID_CHROOT names another place), and brought up to the
# package list below only when that list changes (what was added is
# installed from the sid of the day): later runs reuse it, as they reuse the
# virtual environment of each version inside it (/opt/pkcs11-lowlevel/venv-X.Y)
# and pip's cache. Delete the folder to start over from the current sid.
#
# Each run enters the chroot in namespaces of its own (unshare): mounts,
# System V IPC and process ids. Its mounts (/proc, /dev, a private /dev/shm,
# /dev/pts, a fresh /run and /tmp, the source tree at its own path, the
# files pip's settings name) are never seen outside and vanish with the run,
# however it ends; so do the daemons the tests start there (pkcsslotd, swtpm,
# tpm2-abrmd, D-Bus), which cannot meet the machine's own pkcsslotd or its
# shared memory. pip in the chroot gets this machine's pip settings (`pip
# config list`: its files and PIP_* variables), with the local files and
# folders they name bound read-only at the same paths.
#
# Inside, the package is built and installed into that version's venv
# (build tree build/cp3XX-...), the test providers into build/sid-X.Y/, and
# pytest runs from tests/ over PYTEST_WORKERS workers (2), with the
# arguments given. Where the chroot cannot be had (not root, no namespaces,
# the mirror or a package out of reach), the run is skipped: the reason is
# printed, written to the file PKCS11_LOWLEVEL_SKIP_NOTE names (if any),
# and the exit status is 77.
#
# scripts/sid-chroot.sh VERSION --shell [bash args]: a shell there instead,
# after the build, in tests/ with the venv on PATH (`--shell -c 'CMD'`).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF="$ROOT/scripts/sid-chroot.sh"
SKIPPED=77

CACHE=${PKCS11_LOWLEVEL_SID_CHROOT:-${XDG_CACHE_HOME:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache}/pkcs11-lowlevel/sid-chroot}
CACHE=${CACHE%/}
case "$CACHE" in /?*) ;; *) echo "PKCS11_LOWLEVEL_SID_CHROOT must be an absolute path" >&2; exit 2 ;; esac
VENVS=/opt/pkcs11-lowlevel
# What the chroot holds besides debootstrap's minimal system: the
# interpreters with their headers and venv, the compiler, the tools the
# tests run (openssl, softhsm2-util, pkcs11-tool, p11tool) and the provider
# families (as scripts/setup.sh installs them on the machine, without the
# Windows cross-build, which does not depend on the interpreter). OpenSC
# 0.27 opens the PC/SC library at run time and, without it, fails
# C_Initialize with CKR_GENERAL_ERROR (Debian 12's 0.23 depends on it, so
# the machine has it): libpcsclite1 is named here.
PACKAGES=(
  python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++ ca-certificates openssl
  softhsm2 opensc-pkcs11 opensc libpcsclite1 gnutls-bin p11-kit p11-kit-modules opencryptoki
  swtpm tpm2-abrmd libtss2-tcti-tabrmd0 libtpm2-pkcs11-1 dbus-daemon dbus-bin libnss3 libnss3-tools
)

# Tests that check what Debian 12's releases of a peer or provider do, and
# that sid's newer releases do otherwise (or crash on): not run in the
# chroot, each named with its reason before the run.
NOT_HERE=(
  "test_tour.py::test_crypto_section_follows_the_mechanism_list[opencryptoki]|opencryptoki 3.27 refuses the tour's unwrap template (C_UnwrapKey: CKR_ATTRIBUTE_READ_ONLY)"
  "test_inspector_peers.py::test_same_objects_sizes_usage_and_certificate_as_pkcs11_tool|OpenSC 0.27's pkcs11-tool lists objects in another format"
  "test_inspector_setup.py::test_keys_generated_here_are_seen_and_used_by_the_peers|OpenSC 0.27's pkcs11-tool lists objects in another format"
  "test_provider_families.py::test_nss_soft_token_loaded_directly|NSS 3.132's soft token initialises without its database directory"
  "test_nss_softokn.py::test_the_database_string_is_read|NSS 3.132's soft token initialises without its database directory"
)

skip() {
  echo "== CPython $VERSION not tested: $*"
  [ -z "${PKCS11_LOWLEVEL_SKIP_NOTE:-}" ] || echo "$*" >"$PKCS11_LOWLEVEL_SKIP_NOTE"
  exit $SKIPPED
}

# The Debian archive apt uses here (the first .../debian of its sources).
host_mirror() {
  local uri
  uri=$({ sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
          sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null; } |
        grep -E '^https?://[^[:space:]]*/debian/?$' | head -n 1) || true
  echo "${uri:-http://deb.debian.org/debian}"
}

# This machine's pip settings as PIP_* assignments, one a line (the
# variables win over the files, as in pip).
host_pip_settings() {
  local python
  python=$(command -v python3 || true)
  [ -n "$python" ] || return 0
  "$python" -m pip config list 2>/dev/null | "$python" -c '
import ast, sys
files, env = {}, {}
for line in sys.stdin:
    key, sep, value = line.rstrip("\n").partition("=")
    section, _, name = key.rpartition(".")
    if not sep or not name:
        continue
    try:
        value = ast.literal_eval(value)
    except (ValueError, SyntaxError):
        continue
    (env if section == ":env:" else files)["PIP_" + name.upper().replace("-", "_")] = str(value)
for name, value in {**files, **env}.items():
    if "\n" not in value:
        print("%s=%s" % (name, value))' || true
}

# in_namespace COMMAND...: COMMAND in new mount, IPC and pid namespaces.
in_namespace() {
  unshare --mount --propagation private --ipc --pid --fork --kill-child -- "$@"
}

# The chroot's apt, in the namespaces, with the machine's name resolution.
chroot_apt() {
  cp -L --remove-destination /etc/resolv.conf "$CACHE/etc/resolv.conf"
  in_namespace "$SELF" --apt "$CACHE" "$@"
}

# --apt DIR COMMAND: runs in the namespaces; COMMAND in the chroot DIR with
# /proc and /dev.
if [ "${1:-}" = "--apt" ]; then
  dir=$2
  shift 2
  mount -t proc proc "$dir/proc"
  mount --bind /dev "$dir/dev"
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$dir/dev/shm"
  mount --bind /dev/pts "$dir/dev/pts"
  exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    LANG=C.UTF-8 /bin/sh -c "$1"
fi

VERSION=${1:-}
case "$VERSION" in
  3.1[4-9]) shift ;;
  *) echo "usage: $0 3.14|3.15 [pytest args]" >&2; exit 2 ;;
esac

# In the chroot (INSIDE_SID_CHROOT=1): builds, installs and tests.
if [ "${INSIDE_SID_CHROOT:-}" = 1 ]; then
  # shellcheck source=scripts/functions.sh
  . "$ROOT/scripts/functions.sh"
  export PKCS11_LOWLEVEL_SWIG_CACHE="$ROOT/build/swig-cache"
  venv="$VENVS/venv-$VERSION"
  [ -x "$venv/bin/python" ] || "python$VERSION" -m venv "$venv"
  install_requirements "$venv" || skip "pip could not install the build and test requirements in the chroot"
  export PATH="$venv/bin:$PATH"
  echo "== $("$venv/bin/python" -VV | head -n 1) in Debian sid ($CACHE)"
  python -m pip install -q --no-build-isolation "$ROOT"
  providers="$ROOT/build/sid-$VERSION/test-providers"
  cmake -S "$ROOT" -B "$providers" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" \
    -DPKCS11_LOWLEVEL_BUILD_MODULE=OFF -DPKCS11_LOWLEVEL_BUILD_TESTS=ON >/dev/null
  cmake --build "$providers" >/dev/null
  export PKCS11_TEST_PROVIDERS="$providers/tests/providers"
  cd "$ROOT/tests"
  if [ "${1:-}" = --shell ]; then
    shift
    exec bash "$@"
  fi
  deselect=()
  for entry in "${NOT_HERE[@]}"; do
    echo "== Not run in Debian sid: ${entry%%|*}: ${entry#*|}"
    deselect+=(--deselect "tests/${entry%%|*}")   # node ids start at the repository root
  done
  exec python -m pytest -q -n "${PYTEST_WORKERS:-2}" --dist loadgroup "${deselect[@]}" "$@"
fi

# In the namespaces (ENTER_SID_CHROOT=1): mounts, then the chroot.
if [ "${ENTER_SID_CHROOT:-}" = 1 ]; then
  mount -t proc proc "$CACHE/proc"
  mount --bind /dev "$CACHE/dev"
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$CACHE/dev/shm"
  mount --bind /dev/pts "$CACHE/dev/pts"
  mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs "$CACHE/run"
  mkdir -p -m 1777 "$CACHE/run/lock"
  # opencryptoki's lock folder (its tmpfiles.d entry, which nothing runs here).
  mkdir -p -m 770 "$CACHE/run/lock/opencryptoki"
  chroot "$CACHE" chgrp pkcs11 /run/lock/opencryptoki 2>/dev/null || true
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$CACHE/tmp"
  mkdir -p "$CACHE$ROOT"
  mount --bind "$ROOT" "$CACHE$ROOT"
  cp -L --remove-destination /etc/resolv.conf "$CACHE/etc/resolv.conf"
  env=(PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8
       INSIDE_SID_CHROOT=1 PKCS11_LOWLEVEL_SID_CHROOT="$CACHE")   # the latter for what it prints
  while IFS= read -r setting; do
    env+=("$setting")
    # Local files and folders a setting names, at the same paths inside (for
    # a local simple index, the folder around it: its pages may link to
    # files beside it).
    read -ra words <<<"${setting#*=}"
    for word in "${words[@]}"; do
      path=${word#file://}
      path=${path%/}
      [ "$path" = "$word" ] || [ "${path##*/}" != simple ] || path=${path%/simple}
      [ "${path:0:1}" = / ] && [ -e "$path" ] && [ ! -L "$CACHE$path" ] || continue
      if [ -d "$path" ]; then
        mkdir -p "$CACHE$path"
      else
        mkdir -p "$(dirname "$CACHE$path")"
        [ -e "$CACHE$path" ] || touch "$CACHE$path"
      fi
      mount --bind -o ro "$path" "$CACHE$path"
    done
  done < <(host_pip_settings)
  for name in $(compgen -e); do
    case "$name" in
      PYTEST_*|PKCS11_FUZZ_*|CMAKE_BUILD_PARALLEL_LEVEL|CI|TERM|HYPOTHESIS_*|[Hh][Tt][Tt][Pp]*_[Pp][Rr][Oo][Xx][Yy]|[Nn][Oo]_[Pp][Rr][Oo][Xx][Yy])
        env+=("$name=${!name}") ;;
    esac
  done
  exec chroot "$CACHE" /usr/bin/env -i "${env[@]}" /bin/bash "$SELF" "$VERSION" "$@"
fi

# On the machine: make or refresh the chroot, then enter it.
# shellcheck source=scripts/functions.sh
. "$ROOT/scripts/functions.sh"
[ "$(id -u)" = 0 ] || skip "making and entering the Debian sid chroot needs root"
if ! command -v debootstrap >/dev/null 2>&1; then
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; } ||
    skip "debootstrap is not installed and apt-get could not install it"
fi
unshare --mount --ipc --pid --fork true 2>/dev/null || skip "cannot make mount, IPC and pid namespaces here (unshare)"

mkdir -p "$(dirname "$CACHE")"
exec 9>"$CACHE.lock"
flock 9   # one run makes or refreshes the chroot; the others wait

mirror=$(host_mirror)
wanted=$(printf '%s\n' "sid $mirror" "${PACKAGES[@]}")
stamp="$CACHE/etc/pkcs11-lowlevel-packages"
if [ ! -f "$CACHE/etc/pkcs11-lowlevel-base" ]; then
  # None yet: made beside, then moved into place. Only what this script made
  # is removed: a folder left by a making cut short (it carries the mark
  # below), an empty one. (No mount can be inside either: all are made in
  # namespaces of their own.)
  [ ! -e "$CACHE" ] || rmdir "$CACHE" 2>/dev/null ||
    skip "$CACHE is there but is no chroot made by $0: remove it, or name another place in PKCS11_LOWLEVEL_SID_CHROOT"
  if [ -e "$CACHE.new" ]; then
    [ -f "$CACHE.new/.pkcs11-lowlevel-making" ] || skip "$CACHE.new is in the way: remove it"
    rm -rf --one-file-system "$CACHE.new"
  fi
  mkdir "$CACHE.new"
  touch "$CACHE.new/.pkcs11-lowlevel-making"
  log="$CACHE.log"
  echo "== Making the Debian sid chroot in $CACHE (from $mirror; log: $log)"
  if ! unshare --mount --propagation private -- \
      debootstrap --variant=minbase --components=main sid "$CACHE.new" "$mirror" >"$log" 2>&1; then
    tail -n 5 "$log"
    skip "debootstrap could not make a Debian sid chroot from $mirror (see $log)"
  fi
  # No service of a package installed there is started (the machine's own
  # are not to be met).
  printf '#!/bin/sh\nexit 101\n' >"$CACHE.new/usr/sbin/policy-rc.d"
  chmod 755 "$CACHE.new/usr/sbin/policy-rc.d"
  touch "$CACHE.new/etc/pkcs11-lowlevel-base"
  rm "$CACHE.new/.pkcs11-lowlevel-making"
  mv "$CACHE.new" "$CACHE"
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "== Installing into the Debian sid chroot: ${PACKAGES[*]}"
  # Where the archive is a snapshot whose Release has passed its Valid-Until
  # date (apt refuses it), its lists are taken all the same, and said so;
  # their signatures are checked either way.
  if ! chroot_apt "{ apt-get -qq update 2>/dev/null || { echo 'note: the archive is a snapshot past its Valid-Until date: its signed lists are used all the same'
        apt-get -qq -o Acquire::Check-Valid-Until=false update; }; } &&
      apt-get install -y -qq --no-install-recommends ${PACKAGES[*]} >/dev/null && apt-get clean"; then
    skip "the Debian sid chroot in $CACHE could not get its packages from $mirror"
  fi
  # The tests' opencryptoki slot, in the chroot's own configuration.
  ock_conf="$CACHE/etc/opencryptoki/opencryptoki.conf"
  if [ -f "$ock_conf" ] && ! opencryptoki_has_test_slot "$ock_conf"; then
    add_opencryptoki_test_slot "$ock_conf"
  fi
  echo "$wanted" >"$stamp"
fi
[ -x "$CACHE/usr/bin/python$VERSION" ] || skip "the Debian sid chroot has no python$VERSION"
flock -s 9   # runs share the chroot

# (The lock stays with this shell, not with the processes of the run.)
status=0
ENTER_SID_CHROOT=1 in_namespace "$SELF" "$VERSION" "$@" 9>&- || status=$?
if [ $status -eq $SKIPPED ] && [ -n "${PKCS11_LOWLEVEL_SKIP_NOTE:-}" ]; then
  # Skipped inside, where the note file is out of reach.
  echo "pip could not install the build and test requirements in the chroot" >"$PKCS11_LOWLEVEL_SKIP_NOTE"
fi
exit $status
