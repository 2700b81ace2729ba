"""The module's surface, read from the module: flat functions in table
order with their calling conventions, the order of the class families, the
type registry with its declared texts and conversions, and the constant
names in order. The expected surface is kept in tests/surface/; any change
to the module's surface shows up here."""
import pathlib

import pytest

import surface_probe

HERE = pathlib.Path(__file__).parent / "surface"

# The class families in table order, with their entry counts.
FAMILIES = [
    ("", 2), ("SwigPyIterator", 18), ("ckulonglist", 35), ("ckbytelist", 35), ("ckattrlist", 35),
    ("CK_SESSION_HANDLE", 8), ("CK_OBJECT_HANDLE", 8), ("CK_VERSION", 6), ("CK_INFO", 12), ("CK_SLOT_INFO", 11),
    ("CK_TOKEN_INFO", 23), ("CK_SESSION_INFO", 8), ("CK_DATE", 7), ("CK_MECHANISM", 10), ("CK_GCM_PARAMS", 16),
    ("CK_AES_CTR_PARAMS", 8), ("CK_RSA_PKCS_OAEP_PARAMS", 14), ("CK_RSA_PKCS_PSS_PARAMS", 10),
    ("CK_ECDH1_DERIVE_PARAMS", 14), ("CK_KEY_DERIVATION_STRING_DATA", 8), ("CK_EXTRACT_PARAMS", 8),
    ("CK_EDDSA_PARAMS", 10), ("CK_MECHANISM_INFO", 7), ("CPKCS11Lib", 61), ("CK_ATTRIBUTE_SMART", 24),
]

def read_lines(name):
    return (HERE / name).read_text().splitlines()


@pytest.fixture(scope="module")
def functions(ll):
    return surface_probe.functions(ll)


def family(name):
    classes = sorted((c for c, _ in FAMILIES if c), key=len, reverse=True)
    for c in classes:
        if name.startswith(c + "_") or name in ("new_" + c, "delete_" + c):
            return c
    return ""


@pytest.fixture(scope="module")
def ll():
    from pkcs11_lowlevel import _LowLevel
    return _LowLevel


def test_functions_in_table_order_with_conventions(functions):
    expected = [tuple(line.split()) for line in read_lines("functions.txt")]
    assert functions == expected
    conventions = [c for _, c in functions]
    assert len(functions) == 398
    assert (conventions.count("single"), conventions.count("noargs"), conventions.count("tuple")) == (204, 20, 174)


def test_family_order(functions):
    runs = []
    for name, _ in functions:
        f = family(name)
        if runs and runs[-1][0] == f:
            runs[-1][1] += 1
        else:
            runs.append([f, 1])
    assert [tuple(r) for r in runs] == FAMILIES


def expected_registry():
    rows = []
    for line in read_lines("types.txt"):
        parts = line.split("\t")
        rows.append((parts[0], parts[1], parts[2].split(",") if len(parts) > 2 else []))
    return rows


def test_registry_names_and_conversions(ll):
    actual = surface_probe.registry()
    assert [(n, c) for n, _, c in actual] == [(n, c) for n, _, c in expected_registry()]
    assert len(actual) == 37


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
    assert len(read_lines("constants.txt")) == 830
