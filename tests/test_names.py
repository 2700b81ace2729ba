"""The package's names: every constant of the module and the package's own
(PKCS#11 3.0 and 3.2, tables/names.tsv) importable from
pkcs11_lowlevel.names, and the lookups that name a number by them, while
the module itself publishes exactly its own constants."""
import dataclasses
import pathlib
import re

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import _LowLevel, kinds, names
from pkcs11_lowlevel.helpers import PKCS11Error

from test_tables import T

ROOT = pathlib.Path(__file__).resolve().parent.parent
NSS_HEADER = pathlib.Path("/usr/include/nss/pkcs11t.h")


@pytest.fixture(scope="module")
def tables():
    return T.load(ROOT)


def test_every_row_is_a_name_of_the_package_and_none_a_constant_of_the_module(tables):
    assert tables.names
    for row in tables.names:
        assert getattr(names, row["name"]) == int(row["value"], 16), row["name"]
        assert not hasattr(L, row["name"]) and not hasattr(_LowLevel, row["name"]), row["name"]


def test_every_constant_of_the_module_is_a_name_of_the_package_with_its_value():
    published = {n: v for n, v in vars(_LowLevel).items() if n.startswith("CK") and type(v) is int}
    assert {n: getattr(names, n) for n in published} == published


def test_the_3_0_values_are_those_of_the_3_0_headers(tables):
    if not NSS_HEADER.exists():
        pytest.skip("NSS's copy of the PKCS#11 3.0 headers is not installed (Debian package libnss3-dev)")
    defined = {m.group(1): int(m.group(2), 16) for m in re.finditer(
        r"^#define\s+(CK\w+)\s+0x([0-9A-Fa-f]+)UL", NSS_HEADER.read_text(), re.M)}
    rows = [row for row in tables.names if row["version"] != "3.2" and row["name"] in defined]
    assert len(rows) > 60
    assert {r["name"]: int(r["value"], 16) for r in rows} == {r["name"]: defined[r["name"]] for r in rows}


@pytest.mark.parametrize("lookup, number, name", [
    (names.rv_name, 0x35, "CKR_AEAD_DECRYPT_FAILED"),
    (names.rv_name, 0x202, "CKR_OPERATION_CANCEL_FAILED"),
    (names.rv_name, 0x40, "CKR_ENCRYPTED_DATA_INVALID"),       # the module's, unchanged
    (names.mechanism_name, 0x17, "CKM_ML_KEM"),
    (names.mechanism_name, 0x1D, "CKM_ML_DSA"),
    (names.mechanism_name, L.CKM_CHACHA20_POLY1305, "CKM_CHACHA20_POLY1305"),
    (names.mechanism_name, 0x397, "CKM_SHA3_256_KEY_DERIVE"),  # an alias: the module's shorter name
    (names.key_type_name, 0x49, "CKK_ML_KEM"),
    (names.key_type_name, 0x4A, "CKK_ML_DSA"),
    (names.generator_name, 2, "CKG_GENERATE_COUNTER"),
    (names.generator_name, 0, "CKG_NO_GENERATE"),
    (kinds.attribute_name, 0x61D, "CKA_PARAMETER_SET"),
    (kinds.attribute_name, L.CKA_VALUE, "CKA_VALUE"),
])
def test_a_number_is_named_among_the_names_of_its_type(lookup, number, name):
    assert lookup(number) == name


def test_names_of_one_value_in_other_types_stay_apart():
    """CKS_LAST_VALIDATION_OK (1) is no session state, CKH_HEDGE_REQUIRED (1)
    no hardware feature, CKG_GENERATE (1) no mask generation function."""
    assert names.STATE_NAMES[1] == "CKS_RO_USER_FUNCTIONS"
    assert names.CKS_LAST_VALIDATION_OK == names.CKH_HEDGE_REQUIRED == names.CKG_GENERATE == 1
    assert names.flag_names(names.CKF_INTERFACE_FORK_SAFE, names.INTERFACE_FLAGS) == ["CKF_INTERFACE_FORK_SAFE"]
    assert names.flag_names(0x20 | L.CKF_SIGN | 0x10000000 | 0x40000000, names.MECHANISM_FLAGS) == \
        ["CKF_MULTI_MESSAGE", "CKF_SIGN", "CKF_ENCAPSULATE", "0x40000000"]


def test_an_error_of_a_3_x_code_carries_its_name():
    e = PKCS11Error("C_DecryptMessage", 0x35)
    assert (e.name, str(e)) == ("CKR_AEAD_DECRYPT_FAILED", "C_DecryptMessage returned CKR_AEAD_DECRYPT_FAILED (0x35)")


def _with_row(tables, **row):
    extra = {"name": "CKR_EXAMPLE", "value": "0x7FFF0000", "type": "CK_RV", "version": "3.2", **row}
    return dataclasses.replace(tables, names=tables.names + [extra])


@pytest.mark.parametrize("row, fault", [
    ({"name": "CKM_AES_GCM", "type": "CK_MECHANISM_TYPE"}, "a constant of constants.tsv"),
    ({"value": "0x35"}, "the value of CKR_AEAD_DECRYPT_FAILED among the CK_RV names"),
    ({"value": "53"}, "not in hex"),
    ({"version": "3.1"}, "version 3.1"),
    ({"name": "CKR_AEAD_DECRYPT_FAILED", "value": "0x35"}, "has two rows"),
])
def test_a_row_the_build_refuses(tables, row, fault):
    errors = T.check(_with_row(tables, **row))
    assert any(fault in e for e in errors), errors
    assert T.check(_with_row(tables)) == []
