"""The module's integer constants: names, order and values."""
import ctypes
import pathlib

import pytest

from support.constants import ULONG_MAX
from support.surface import constants


TABLE = pathlib.Path(__file__).resolve().parent.parent / "tables" / "constants.tsv"
P = ctypes.c_void_p
UL = ctypes.c_ulong


def _struct(*fields):
    return type("S", (ctypes.Structure,), {"_fields_": [("f%d" % i, t) for i, t in enumerate(fields)]})


# The records laid out independently of the module's own headers.
SIZES = {
    "CK_OBJECT_HANDLE": ctypes.sizeof(UL),
    "CK_GCM_PARAMS": ctypes.sizeof(_struct(P, UL, UL, P, UL, UL)),
    "CK_AES_CTR_PARAMS": ctypes.sizeof(_struct(UL, ctypes.c_ubyte * 16)),
    "CK_RSA_PKCS_OAEP_PARAMS": ctypes.sizeof(_struct(UL, UL, UL, P, UL)),
    "CK_RSA_PKCS_PSS_PARAMS": ctypes.sizeof(_struct(UL, UL, UL)),
    "CK_ECDH1_DERIVE_PARAMS": ctypes.sizeof(_struct(UL, UL, P, UL, P)),
    "CK_KEY_DERIVATION_STRING_DATA": ctypes.sizeof(_struct(P, UL)),
    "CK_EXTRACT_PARAMS": ctypes.sizeof(UL),
    "CK_EDDSA_PARAMS": ctypes.sizeof(_struct(ctypes.c_ubyte, UL, P)),
}


def table():
    rows = []
    for line in TABLE.read_text().splitlines():
        if line.startswith("#") or line.startswith("name\t") or not line:
            continue
        name, value = line.split("\t")[:2]
        if value.startswith("sizeof("):
            value = SIZES[value[len("sizeof("):-1]]
        elif value == "~0":
            value = ULONG_MAX
        else:
            value = int(value, 0)
        rows.append((name, value))
    return rows


def test_every_constant_in_publication_order(ll):
    published = [(name, value) for name, value in vars(ll).items()
                 if isinstance(value, int) and not isinstance(value, bool)]
    assert published == table()
    assert [name for name, _ in published] == constants()


@pytest.mark.parametrize("name, value", [
    ("CKM_VENDOR_DEFINED", 2147483648),
    ("CKR_VENDOR_DEFINED", 0x80000000),
    ("CKF_EXTENSION", 0x80000000),
    ("CK_UNAVAILABLE_INFORMATION", ULONG_MAX),
    ("CKF_MULTI_MESSGE", 0x20),
    ("CKM_DSA_PROBABLISTIC_PARAMETER_GEN", 0x2003),
    ("CKA_WRAP_TEMPLATE", 0x40000211),
    ("CKA_ALLOWED_MECHANISMS", 0x40000600),
    ("CKM_SHA256", 0x250),
    ("CKM_AES_GCM", 0x1087),
    ("CKR_BUFFER_TOO_SMALL", 0x150),
    ("CKK_EC_EDWARDS", 0x40),
    ("CKO_PROFILE", 0x9),
    ("CKZ_DATA_SPECIFIED", 1),
    ("CKZ_SALT_SPECIFIED", 1),
    ("CK_EDDSA_PARAMS_LENGTH", SIZES["CK_EDDSA_PARAMS"]),
])
def test_values_a_reader_may_get_wrong(ll, name, value):
    assert getattr(ll, name) == value


@pytest.mark.parametrize("name", ["CKF_MULTI_MESSAGE", "CKM_DSA_PROBABILISTIC_PARAMETER_GEN", "CKK_SEED",
                                  "CKR_ACTION_PROHIBITED", "CKG_MGF1_SHA3_224"])
def test_names_not_published(ll, name):
    assert not hasattr(ll, name)


def test_array_attributes_carry_the_array_flag(ll):
    for name in ("CKA_WRAP_TEMPLATE", "CKA_UNWRAP_TEMPLATE", "CKA_DERIVE_TEMPLATE", "CKA_ALLOWED_MECHANISMS"):
        assert getattr(ll, name) & ll.CKF_ARRAY_ATTRIBUTE


def test_proxy_module_publishes_the_same(ll):
    from pkcs11_lowlevel import LowLevel

    for name, value in table():
        assert getattr(LowLevel, name) == value
