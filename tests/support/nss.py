"""NSS's soft token as a test provider, loaded directly: where its library
is, a throwaway database, the parameter string its C_Initialize needs, and
(with support.interfaces) a session with a secret key through its 3.0
interface, for the reference results the module's are compared with.

The soft token takes its settings as the pReserved string of
C_Initialize's arguments (C_Initialize(NULL) is CKR_ARGUMENTS_BAD):
`flags=noCertDB,noModDB` needs no database; `configdir='sql:DIR' ...` opens
the database certutil made in DIR (its slot 2 is then "NSS Certificate
DB"; slot 1, the crypto services, needs no login either way). An empty or
malformed string crashes it: call it only in a child process."""
import ctypes
import os
import shutil
import subprocess

import pytest

from pkcs11_lowlevel.providers import LIBRARIES, MULTIARCH

from . import interfaces as I
from .processes import without_sanitizer

# Debian installs the soft token beside libnss3; some releases keep it in
# nss/.
CANDIDATES = (LIBRARIES["nss"], "/usr/lib/%s/nss/libsoftokn3.so" % MULTIARCH)
NO_DATABASE = "flags=noCertDB,noModDB"
CRYPTO_SLOT = 1


def softokn():
    """The soft token's library; the test fails when it is not installed."""
    for path in CANDIDATES:
        if os.path.exists(path):
            return path
    pytest.fail("libsoftokn3.so is missing (Debian package libnss3)")


def make_database(directory):
    """A new, empty database without a password in `directory`."""
    certutil = shutil.which("certutil")
    if not certutil:
        pytest.fail("certutil is missing (Debian package libnss3-tools)")
    os.makedirs(directory, exist_ok=True)
    subprocess.run([certutil, "-N", "-d", "sql:%s" % directory, "--empty-password"], check=True,
                   capture_output=True, env=without_sanitizer())
    return directory


def parameters(database=None):
    """The pReserved string: with a database directory made by make_database,
    or for none."""
    if database is None:
        return NO_DATABASE
    return "configdir='sql:%s' certPrefix='' keyPrefix='' secmod='secmod.db' flags=" % database


class SoftToken:
    """The soft token for one test: its path, a database directory and the
    parameter strings for it and for none."""

    def __init__(self, base):
        self.path = softokn()
        self.database = make_database(os.path.join(str(base), "nssdb"))
        self.parameters = parameters(self.database)
        self.no_database = parameters()


@pytest.fixture
def nss_softokn(tmp_path):
    return SoftToken(tmp_path)


class Session:
    """C_Initialize with `params` through the newest "PKCS 11" interface of
    the soft token, and a read-write session on the crypto slot; C_Finalize
    on close. `functions` is the interface's list."""

    def __init__(self, path, params):
        self.library = I.Library(path)
        rv, self.interface = self.library.get_interface(I.PKCS11_INTERFACE)
        check("C_GetInterface", rv)
        self.functions = self.interface.functions()
        check("C_Initialize", I.initialize(self.functions, params.encode()))
        handle = I.CK_ULONG()
        check("C_OpenSession", self.functions.C_OpenSession(CRYPTO_SLOT, I.CKF_SERIAL_SESSION | I.CKF_RW_SESSION,
                                                            None, None, ctypes.byref(handle)))
        self.handle = handle.value

    def secret_key(self, value, key_type=I.CKK_AES):
        """A session secret key (AES by default) with the given bytes, for
        encryption and decryption."""
        cls, kind = I.CK_ULONG(I.CKO_SECRET_KEY), I.CK_ULONG(key_type)
        yes = ctypes.c_ubyte(1)
        value = I.buffer(value)
        template = (I.CK_ATTRIBUTE * 5)(
            I.CK_ATTRIBUTE(I.CKA_CLASS, ctypes.addressof(cls), ctypes.sizeof(cls)),
            I.CK_ATTRIBUTE(I.CKA_KEY_TYPE, ctypes.addressof(kind), ctypes.sizeof(kind)),
            I.CK_ATTRIBUTE(I.CKA_VALUE, ctypes.addressof(value), len(value)),
            I.CK_ATTRIBUTE(I.CKA_ENCRYPT, ctypes.addressof(yes), 1),
            I.CK_ATTRIBUTE(I.CKA_DECRYPT, ctypes.addressof(yes), 1))
        key = I.CK_ULONG()
        check("C_CreateObject", self.functions.C_CreateObject(self.handle, template, 5, ctypes.byref(key)))
        return key.value

    def close(self):
        self.functions.C_CloseSession(self.handle)
        self.functions.C_Finalize(None)


def check(name, rv):
    if rv != I.CKR_OK:
        raise RuntimeError("%s: 0x%x" % (name, rv))
