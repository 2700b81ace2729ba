"""Names for the numbers a provider gives back: CKR_ return codes, CKM_
mechanisms, CKO_ classes, CKK_ key types, CKS_ session states and the CKF_
flags of tokens, slots, mechanisms and interfaces. Used by the token
inspector and the examples.

Every PKCS#11 constant the package knows is a name of this module: those
the module `LowLevel` publishes, and those of PKCS#11 3.0 and 3.2 that only
the package names (`CKG_GENERATE_COUNTER`, `CKF_END_OF_MESSAGE`,
`CKR_AEAD_DECRYPT_FAILED`, `CKM_ML_KEM`, ...; `OWN_NAMES` lists them, with
their PKCS#11 type and version):

    from pkcs11_lowlevel.names import CKG_GENERATE_COUNTER, CKM_CHACHA20_POLY1305
"""
from __future__ import annotations

import ctypes

from . import LowLevel, _names, _tables
from ._names import *  # noqa: F401,F403  (every constant by name; _names.__all__ lists them)

TOKEN_FLAGS = ("CKF_RNG", "CKF_WRITE_PROTECTED", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED",
               "CKF_RESTORE_KEY_NOT_NEEDED", "CKF_CLOCK_ON_TOKEN", "CKF_PROTECTED_AUTHENTICATION_PATH",
               "CKF_DUAL_CRYPTO_OPERATIONS", "CKF_TOKEN_INITIALIZED", "CKF_SECONDARY_AUTHENTICATION",
               "CKF_USER_PIN_COUNT_LOW", "CKF_USER_PIN_FINAL_TRY", "CKF_USER_PIN_LOCKED",
               "CKF_USER_PIN_TO_BE_CHANGED", "CKF_SO_PIN_COUNT_LOW", "CKF_SO_PIN_FINAL_TRY", "CKF_SO_PIN_LOCKED",
               "CKF_SO_PIN_TO_BE_CHANGED", "CKF_ERROR_STATE")
SLOT_FLAGS = ("CKF_TOKEN_PRESENT", "CKF_REMOVABLE_DEVICE", "CKF_HW_SLOT")
MECHANISM_FLAGS = ("CKF_HW", "CKF_MESSAGE_ENCRYPT", "CKF_MESSAGE_DECRYPT", "CKF_MESSAGE_SIGN",
                   "CKF_MESSAGE_VERIFY", "CKF_MULTI_MESSAGE", "CKF_FIND_OBJECTS", "CKF_ENCRYPT", "CKF_DECRYPT",
                   "CKF_DIGEST", "CKF_SIGN", "CKF_SIGN_RECOVER", "CKF_VERIFY", "CKF_VERIFY_RECOVER",
                   "CKF_GENERATE", "CKF_GENERATE_KEY_PAIR", "CKF_WRAP", "CKF_UNWRAP", "CKF_DERIVE", "CKF_EC_F_P",
                   "CKF_EC_F_2M", "CKF_EC_ECPARAMETERS", "CKF_EC_NAMEDCURVE", "CKF_EC_UNCOMPRESS",
                   "CKF_EC_COMPRESS", "CKF_EC_CURVENAME", "CKF_ENCAPSULATE", "CKF_DECAPSULATE", "CKF_EXTENSION")
INTERFACE_FLAGS = ("CKF_INTERFACE_FORK_SAFE",)

# The package's own names: (name, value, PKCS#11 type, version), the rows of
# tables/names.tsv.
OWN_NAMES: tuple[tuple[str, int, str, str], ...] = _tables.NAMES


def names(prefix: str | None, own_type: str | None = None) -> dict[int, str]:
    """Value -> name for the module's constants with this prefix (None:
    none of them) and, with
    `own_type`, the package's own names of that PKCS#11 type; where several
    names share a value, the shortest (then the first) is used, the
    module's before the package's."""
    table: dict[int, str] = {}
    for name in sorted(dir(LowLevel), key=lambda n: (len(n), n)):
        value = getattr(LowLevel, name)
        if prefix is not None and name.startswith(prefix) and type(value) is int:
            table.setdefault(value, name)
    for name, value, pkcs11_type, _ in sorted(OWN_NAMES, key=lambda row: (len(row[0]), row[0])):
        if pkcs11_type == own_type:
            table.setdefault(value, name)
    return table


RV_NAMES = names("CKR_", "CK_RV")
MECHANISM_NAMES = names("CKM_", "CK_MECHANISM_TYPE")
CLASS_NAMES = names("CKO_", "CK_OBJECT_CLASS")
KEY_TYPE_NAMES = names("CKK_", "CK_KEY_TYPE")
STATE_NAMES = names("CKS_", "CK_STATE")
GENERATOR_NAMES = names(None, "CK_GENERATOR_FUNCTION")


def as_ulong(value: int) -> int:
    """A number as the CK_ULONG it is: return codes and numeric attribute
    values come back signed."""
    return ctypes.c_ulong(value).value


def rv_name(rv: int) -> str:
    """CKR_ name of a return code; vendor-defined and unknown codes in hex."""
    rv = as_ulong(rv)
    if rv in RV_NAMES:
        return RV_NAMES[rv]
    if rv >= LowLevel.CKR_VENDOR_DEFINED:
        return "vendor-defined code 0x%X" % rv
    return "unknown code 0x%X" % rv


def mechanism_name(mechanism: int) -> str:
    return MECHANISM_NAMES.get(as_ulong(mechanism), "0x%X" % as_ulong(mechanism))


def class_name(cls: int) -> str:
    return CLASS_NAMES.get(as_ulong(cls), "0x%X" % as_ulong(cls))


def key_type_name(key_type: int) -> str:
    return KEY_TYPE_NAMES.get(as_ulong(key_type), "0x%X" % as_ulong(key_type))


def generator_name(generator: int) -> str:
    """CKG_ name of an IV or nonce generator (CK_GENERATOR_FUNCTION)."""
    return GENERATOR_NAMES.get(as_ulong(generator), "0x%X" % as_ulong(generator))


def flag_names(flags: int, known: tuple[str, ...]) -> list[str]:
    """The names of the set flags among `known` (names of this module),
    then the rest in hex."""
    shown, rest = [], flags
    for name in known:
        bit = getattr(_names, name, 0)
        if bit and flags & bit:
            shown.append(name)
            rest &= ~bit
    if rest:
        shown.append("0x%X" % rest)
    return shown


def text(field: str) -> str:
    """A fixed-width text field without its blank (or NUL) padding."""
    return field.rstrip(" \0")
