"""The module's surface, read from the module: flat functions in table
order with their calling conventions, the order of the class families, the
type registry with its declared texts and conversions, and the constant
names in order. The expected surface is kept in tests/surface/; any change
to the module's surface shows up here."""
import pytest

import surface_probe
from support.surface import functions as expected_functions, read_lines, registry as expected_registry


# The class families in table order (the module functions first), each
# in one run.
FAMILIES = [
    "", "SwigPyIterator", "ckulonglist", "ckbytelist", "ckattrlist", "CK_SESSION_HANDLE", "CK_OBJECT_HANDLE",
    "CK_VERSION", "CK_INFO", "CK_SLOT_INFO", "CK_TOKEN_INFO", "CK_SESSION_INFO", "CK_DATE", "CK_MECHANISM",
    "CK_GCM_PARAMS", "CK_AES_CTR_PARAMS", "CK_RSA_PKCS_OAEP_PARAMS", "CK_RSA_PKCS_PSS_PARAMS",
    "CK_ECDH1_DERIVE_PARAMS", "CK_KEY_DERIVATION_STRING_DATA", "CK_EXTRACT_PARAMS", "CK_EDDSA_PARAMS",
    "CK_MECHANISM_INFO", "CPKCS11Lib", "CK_ATTRIBUTE_SMART",
]


@pytest.fixture(scope="module")
def functions(ll):
    return surface_probe.functions(ll)


def family(name):
    classes = sorted(filter(None, FAMILIES), key=len, reverse=True)
    for c in classes:
        if name.startswith(c + "_") or name in ("new_" + c, "delete_" + c):
            return c
    return ""


@pytest.fixture(scope="module")
def ll():
    from pkcs11_lowlevel import _LowLevel
    return _LowLevel


def test_functions_in_table_order_with_conventions(functions):
    assert functions == expected_functions()
    assert {c for _, c in functions} == {"single", "noargs", "tuple"}


def test_family_order(functions):
    runs = []
    for name, _ in functions:
        f = family(name)
        if not runs or runs[-1] != f:
            runs.append(f)
    assert runs == FAMILIES


def test_registry_names_and_conversions(ll):
    actual = surface_probe.registry()
    assert [(n, c) for n, _, c in actual] == [(n, c) for n, _, c in expected_registry()]


@pytest.mark.parametrize("name, text", [(n, t) for n, t, _ in expected_registry()],
                         ids=[n for n, _, _ in expected_registry()])
def test_registry_text(ll, name, text):
    assert dict((n, t) for n, t, _ in surface_probe.registry())[name] == text


@pytest.mark.parametrize("make, shown", [("new_CPKCS11Lib", "CPKCS11Lib *"),
                                         ("new_ckbytelist", "vector< unsigned char > *")])
def test_pointer_representation_uses_the_last_alternative(ll, make, shown):
    obj = getattr(ll, make)()
    assert repr(obj).startswith("<Swig Object of type '%s' at 0x" % shown)


def test_constant_names_in_order(ll):
    assert surface_probe.constants(ll) == read_lines("constants.txt")
