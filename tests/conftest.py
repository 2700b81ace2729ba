"""Shared fixtures: the module under test, the fake provider and a throwaway
SoftHSM2 token.

The module is imported from the installed package, or from a build tree named
by PKCS11_LOWLEVEL_PATH. The test-only providers are found in the directory
named by PKCS11_TEST_PROVIDERS (the CMake build's tests/providers)."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

_build = os.environ.get("PKCS11_LOWLEVEL_PATH")
if _build:
    sys.path.insert(0, _build)

# The proxy module registers every class; without it SWIG knows no destructor.
from pkcs11_lowlevel import LowLevel, _LowLevel  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).parent))

NOT_INITIALIZED = 0x190  # CKR_CRYPTOKI_NOT_INITIALIZED
ULONG_BITS = 8 * ctypes.sizeof(ctypes.c_ulong)
TOP_BIT = 1 << (ULONG_BITS - 1)


def signed(code):
    """A CK_RV as the module returns it: signed, CK_ULONG wide."""
    return code - (1 << ULONG_BITS) if code & TOP_BIT else code


def calls(fake, function):
    """The fake provider's log lines for one function."""
    return [line for line in fake.log() if line.split(" ", 1)[0] == function]


SOFTHSM_PATHS = (
    "/usr/lib/softhsm/libsofthsm2.so",
    "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
    "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so",
)
SO_PIN = "12345678"
USER_PIN = "1234"
TOKEN_LABEL = "lowlevel-test"


def provider_dir():
    path = os.environ.get("PKCS11_TEST_PROVIDERS")
    if not path:
        pytest.skip("PKCS11_TEST_PROVIDERS is not set (build with -DPKCS11_LOWLEVEL_BUILD_TESTS=ON)")
    return pathlib.Path(path)


def provider_library(name):
    path = provider_dir() / ("lib%s.so" % name)
    if not path.exists():
        pytest.fail("test provider %s is missing; rebuild the test providers" % path)
    return str(path)




@pytest.fixture
def ll():
    return _LowLevel


@pytest.fixture
def lib():
    """A new library object, unloaded when the test ends."""
    obj = _LowLevel.new_CPKCS11Lib()
    yield obj
    _LowLevel.CPKCS11Lib_Unload(obj)


@pytest.fixture
def fake_path():
    return provider_library("fake_provider")


@pytest.fixture
def fake(fake_path):
    """The fake provider, reset, steered in-process through ctypes."""
    from fake import FakeProvider

    provider = FakeProvider(fake_path)
    provider.reset()
    yield provider
    provider.reset()


def find_softhsm():
    for path in (os.environ.get("SOFTHSM2_LIB"),) + SOFTHSM_PATHS:
        if path and os.path.exists(path):
            return path
    return None


class SoftHSM:
    def __init__(self, path, tokendir, conf):
        self.path = path
        self.tokendir = tokendir
        self.conf = conf
        self.so_pin = SO_PIN
        self.user_pin = USER_PIN
        self.label = TOKEN_LABEL

    def show_slots(self):
        """softhsm2-util's own report of the slots, read without the module:
        {slot id: {"Slot info": {...}, "Token info": {...}}}, each value as the
        tool prints it (fixed fields with their blank padding)."""
        out = subprocess.run([shutil.which("softhsm2-util"), "--show-slots"],
                             check=True, capture_output=True, text=True).stdout
        slots, section = {}, None
        for line in out.splitlines():
            if line.startswith("Slot "):
                section = None
                slot = slots.setdefault(int(line.split()[1]), {})
            elif line.startswith("    ") and not line.startswith("     ") and line.endswith(":"):
                section = slot.setdefault(line.strip()[:-1], {})
            elif section is not None and ":" in line:
                # Values start in column 26, after the key and its alignment.
                section[line[:26].strip().rstrip(":")] = line[26:]
        return slots

    def token_slot(self):
        """The slot id of the token initialised with `label`."""
        for slot, info in self.show_slots().items():
            if info.get("Token info", {}).get("Label", "").rstrip() == self.label:
                return slot
        raise LookupError("no SoftHSM2 token labelled %r" % self.label)


@pytest.fixture(scope="session")
def softhsm(tmp_path_factory):
    """SoftHSM2 with a throwaway token directory and one initialised token."""
    path = find_softhsm()
    if not path:
        pytest.fail("SoftHSM2 is not installed (Debian package softhsm2)")
    base = tmp_path_factory.mktemp("softhsm")
    tokendir = base / "tokens"
    tokendir.mkdir()
    conf = base / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokendir)
    os.environ["SOFTHSM2_CONF"] = str(conf)
    util = shutil.which("softhsm2-util")
    subprocess.run(
        [util, "--init-token", "--free", "--label", TOKEN_LABEL, "--so-pin", SO_PIN, "--pin", USER_PIN],
        check=True, capture_output=True)
    return SoftHSM(path, tokendir, conf)


@pytest.fixture
def softhsm_lib(ll, lib, softhsm):
    """`lib` with SoftHSM2 loaded (the throwaway token store of `softhsm`)."""
    assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
    return lib


@pytest.fixture
def softhsm_slot(softhsm):
    """The slot of the throwaway token."""
    return softhsm.token_slot()


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter with the same module and providers
    (for cases that could bring the interpreter down)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [_build, str(pathlib.Path(__file__).parent), full_env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)
