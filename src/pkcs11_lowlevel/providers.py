"""The provider families the package is tested on: where Debian installs
their libraries, and what a failed `Load` of one most likely means.

`load_hint(path, rv)` turns the bare code of a failed C_Initialize into a
sentence a user can act on, for the providers whose code says little:
SoftHSM2 answers CKR_GENERAL_ERROR when its configuration or token
directory is missing, opencryptoki CKR_HOST_MEMORY when its slot daemon is
not running,
NSS's soft token CKR_ARGUMENTS_BAD because it needs initialisation
parameters `Load` does not pass (`LoadWithReserved` does), tpm2-pkcs11 CKR_GENERAL_ERROR when it
reaches no TPM. The pages under docs/providers/ say more.
"""
from __future__ import annotations

import grp
import os
import sysconfig

from . import LowLevel as L

__all__ = ["LIBRARIES", "OPENCRYPTOKI_SOCKETS", "family", "library", "load_hint"]

MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"

# Debian's paths, by family.
LIBRARIES = {
    "softhsm2": "/usr/lib/softhsm/libsofthsm2.so",
    "opencryptoki": "/usr/lib/%s/pkcs11/libopencryptoki.so" % MULTIARCH,
    "tpm2-pkcs11": "/usr/lib/%s/pkcs11/libtpm2_pkcs11.so" % MULTIARCH,
    "p11-kit-proxy": "/usr/lib/%s/p11-kit-proxy.so" % MULTIARCH,
    "p11-kit-client": "/usr/lib/%s/pkcs11/p11-kit-client.so" % MULTIARCH,
    "nss": "/usr/lib/%s/libsoftokn3.so" % MULTIARCH,
}

# The file names (up to ".so") each family's library goes by.
_NAMES = {
    "softhsm2": ("libsofthsm2",),
    "opencryptoki": ("libopencryptoki", "opencryptoki"),
    "tpm2-pkcs11": ("libtpm2_pkcs11",),
    "p11-kit-proxy": ("p11-kit-proxy",),
    "p11-kit-client": ("p11-kit-client",),
    "nss": ("libsoftokn3",),
}

# Where opencryptoki's slot daemon, pkcsslotd, listens while it runs.
OPENCRYPTOKI_SOCKETS = ("/run/opencryptoki/pkcsslotd.socket", "/run/pkcsslotd.socket", "/var/run/pkcsslotd.socket")
OPENCRYPTOKI_GROUP = "pkcs11"


def family(path: str) -> str | None:
    """The family of the provider library at `path` (a key of LIBRARIES),
    judged by its file name; None for any other."""
    name = os.path.basename(path).split(".so", 1)[0]
    for key, names in _NAMES.items():
        if name in names:
            return key
    return None


def library(name: str) -> str | None:
    """The Debian path of a family's library (a key of LIBRARIES) when it
    is installed here, else None."""
    path = LIBRARIES[name]
    return path if os.path.exists(path) else None


def _in_group(name: str) -> bool | None:
    try:
        gid = grp.getgrnam(name).gr_gid
    except KeyError:
        return None
    return os.geteuid() == 0 or gid == os.getegid() or gid in os.getgroups()


def load_hint(path: str, rv: int) -> str | None:
    """What a failed C_Initialize (`rv`, as `Load` returned it) of the
    provider at `path` most likely means, or None when nothing more can be
    said than the code's name."""
    kind = family(path)
    rv &= 0xFFFFFFFFFFFFFFFF
    if kind == "opencryptoki" and rv in (L.CKR_HOST_MEMORY, L.CKR_GENERAL_ERROR, L.CKR_FUNCTION_FAILED):
        if not any(os.path.exists(socket) for socket in OPENCRYPTOKI_SOCKETS):
            return ("opencryptoki's slot daemon pkcsslotd is not running (it listens on %s): start it as root, "
                    "with 'systemctl start pkcsslotd' or '/usr/sbin/pkcsslotd'" % OPENCRYPTOKI_SOCKETS[-1])
        if _in_group(OPENCRYPTOKI_GROUP) is False:
            return ("this user is not in the group %s, which opencryptoki's daemon and token stores admit: "
                    "'usermod -a -G %s USER', then log in again" % (OPENCRYPTOKI_GROUP, OPENCRYPTOKI_GROUP))
        return None
    if kind == "softhsm2" and rv == L.CKR_GENERAL_ERROR:
        return ("SoftHSM2 could not read its configuration (the file SOFTHSM2_CONF names, else "
                "/etc/softhsm/softhsm2.conf), or the token directory it names does not exist")
    if kind == "nss" and rv == L.CKR_ARGUMENTS_BAD:
        return ("NSS's soft token needs its database directory (or flags=noCertDB,noModDB) among "
                "C_Initialize's arguments, which Load does not pass: load it with the parameter string "
                "(helpers.loaded(path, init_reserved=...), LoadWithReserved), or load p11-kit-proxy.so with a "
                "module registration that passes it (x-init-reserved), as docs/providers/nss.md shows")
    if kind == "tpm2-pkcs11" and rv == L.CKR_GENERAL_ERROR:
        return ("tpm2-pkcs11 reached no TPM, or could not open its store: set TPM2_PKCS11_TCTI to the TPM's "
                "TCTI (for example 'tabrmd:bus_type=session' or 'swtpm:port=2321') and TPM2_PKCS11_STORE to a "
                "writable directory; its messages on standard error say which")
    return None
