# Sourced by the top-level scripts: makes sure the system packages and the
# project's virtual environment (.venv) are there, and activates it.
# As root, missing Debian packages are installed with apt-get; otherwise the
# script names them and stops.

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
# shellcheck source=scripts/functions.sh
. "$ROOT/scripts/functions.sh"

missing=()
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_file() { [ -e "$1" ] || missing+=("$2"); }

multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
need_cmd python3 python3
need_cmd g++ g++
need_cmd softhsm2-util softhsm2
need_file /usr/share/doc/opensc-pkcs11 opensc-pkcs11
need_file /usr/share/doc/p11-kit-modules p11-kit-modules
# `p11-kit server`, which serves a token on a unix socket to p11-kit-client.so
# (from p11-kit-modules): the remote-token family.
need_cmd p11-kit p11-kit
need_cmd pkcs11-tool opensc
need_cmd p11tool gnutls-bin
need_file /usr/sbin/pkcsslotd opencryptoki
# The TPM family: a simulator, its resource manager on a private D-Bus bus,
# and tpm2-pkcs11 reaching it through the manager's TCTI.
need_cmd swtpm swtpm
need_cmd tpm2-abrmd tpm2-abrmd
need_file /usr/lib/$multiarch/libtss2-tcti-tabrmd.so.0 libtss2-tcti-tabrmd0
need_file /usr/lib/$multiarch/pkcs11/libtpm2_pkcs11.so libtpm2-pkcs11-1
need_cmd dbus-daemon dbus-daemon
need_cmd dbus-send dbus-bin
# NSS's soft token, reached through p11-kit-proxy.so and loaded directly by
# the ctypes fixture of tests/support/nss.py, which makes its databases with
# certutil.
need_file /usr/lib/$multiarch/libsoftokn3.so libnss3
need_cmd certutil libnss3-tools
need_cmd i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
need_cmd x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need_file /usr/lib/wine/wine64 wine64
# The reference site's pages are opened in headless Chromium by the tests.
need_cmd chromium chromium
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
  inc=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -e "$inc/Python.h" ] || missing+=(python3-dev)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing system packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

# opencryptoki keeps its configuration, token stores and daemon socket at
# fixed places, so the tests get a software-token slot of their own there: one
# slot block in /etc/opencryptoki/opencryptoki.conf whose token store is
# /var/lib/opencryptoki/lowlevel-test (emptied by the tests before and after
# each run). pkcsslotd reads the file when it starts; the tests start it when
# it is not running (as root), and skip the opencryptoki cases otherwise.
OCK_CONF=/etc/opencryptoki/opencryptoki.conf
if [ -f "$OCK_CONF" ] && ! opencryptoki_has_test_slot "$OCK_CONF"; then
  if [ "$(id -u)" = 0 ]; then
    add_opencryptoki_test_slot "$OCK_CONF"
    if pgrep -x pkcsslotd >/dev/null; then
      echo "pkcsslotd is running without it: restart it to test on opencryptoki" >&2
    fi
  else
    echo "note: the opencryptoki tests are skipped until scripts/setup.sh has run once as root" >&2
  fi
fi

# The build trees of this source tree (each Python version, the sanitizer
# builds, the in-place build) share SWIG's output (tools/swig_cached.py).
export PKCS11_LOWLEVEL_SWIG_CACHE="$ROOT/build/swig-cache"

if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
# shellcheck disable=SC1091
. "$VENV/bin/activate"

install_requirements "$VENV"

# Builds and installs the package into .venv (incremental: scikit-build-core
# keeps its CMake tree under build/).
install_package() {
  python -m pip install -q --no-build-isolation "$ROOT"
}
