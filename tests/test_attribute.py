"""CK_ATTRIBUTE_SMART: classification, typed setters and getters, argument
checks, and the lifetime of nested-template values."""
import ctypes
import os

import pytest

from support.constants import TOP_BIT, ULONG_MAX, ULONG_SIZE, ulong_bytes
from support.messages import message
from support.processes import run_python


# GetBin, SetBin and SetList convert through the list types.
pytestmark = pytest.mark.skipif(
    not hasattr(__import__("pkcs11_lowlevel")._LowLevel, "new_ckbytelist"),
    reason="ckbytelist is not in this build yet")

RECORD = 3 * ULONG_SIZE  # CK_ATTRIBUTE: type, pValue, ulValueLen

BOOL_TYPES = {0x1, 0x2, 0x86, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10A, 0x10B, 0x10C,
              0x162, 0x163, 0x164, 0x165, 0x170, 0x171, 0x172, 0x200, 0x202, 0x210, 0x301, 0x302}
STRING_TYPES = {0x3, 0x10}
NUM_TYPES = {0x0, 0x80, 0x100, 0x121, 0x160, 0x161, 0x166, 0x300}
LIST_TYPES = {0x40000211, 0x40000212}
PREDICATES = ("IsBool", "IsString", "IsNum", "IsAttributeList", "IsBin")


def call(ll, attr, method, *args):
    return getattr(ll, "CK_ATTRIBUTE_SMART_" + method)(attr, *args)


def state(ll, attr):
    return call(ll, attr, "GetType"), call(ll, attr, "GetBin")


def method_message(method, argnum, type_text):
    return message("CK_ATTRIBUTE_SMART_" + method, argnum, type_text)


@pytest.fixture
def attr(ll):
    obj = ll.new_CK_ATTRIBUTE_SMART()
    yield obj
    ll.delete_CK_ATTRIBUTE_SMART(obj)


@pytest.fixture
def filled(ll, attr):
    ll.CK_ATTRIBUTE_SMART_SetBin(attr, 0x102, (1, 2, 3))
    return attr


def test_new_attribute(ll, attr):
    assert state(ll, attr) == (0, ())
    assert (call(ll, attr, "GetLen"), call(ll, attr, "IsNum"), call(ll, attr, "GetNum")) == (0, True, 0)


def test_classification_is_exactly_the_closed_lists(ll, attr):
    """Every type of the standard's ranges and a few beyond: each predicate
    is true exactly for its list, IsBin for the rest, whatever the value."""
    expected = {"IsBool": BOOL_TYPES, "IsString": STRING_TYPES, "IsNum": NUM_TYPES, "IsAttributeList": LIST_TYPES}
    types = set(range(0x800)) | set(range(0x40000200, 0x40000700)) | {0x80000000, ULONG_MAX}
    for attr_type in sorted(types):
        ll.CK_ATTRIBUTE_SMART_SetBin(attr, attr_type, (1,))
        got = {p: call(ll, attr, p) for p in PREDICATES}
        assert all(type(v) is bool for v in got.values())
        for p, members in expected.items():
            assert got[p] == (attr_type in members), (hex(attr_type), p)
        assert got["IsBin"] == (attr_type not in BOOL_TYPES | STRING_TYPES | NUM_TYPES | LIST_TYPES)


@pytest.mark.parametrize("name, predicate", [
    ("CKA_DERIVE_TEMPLATE", "IsBin"), ("CKA_ALLOWED_MECHANISMS", "IsBin"), ("CKA_AUTH_PIN_FLAGS", "IsBin"),
    ("CKA_VALUE", "IsBin"), ("CKA_WRAP_TEMPLATE", "IsAttributeList"), ("CKA_LABEL", "IsString"),
    ("CKA_HAS_RESET", "IsBool"), ("CKA_HW_FEATURE_TYPE", "IsNum"),
])
def test_classification_by_constant_name(ll, attr, name, predicate):
    ll.CK_ATTRIBUTE_SMART_SetType(attr, getattr(ll, name))
    assert [p for p in PREDICATES if call(ll, attr, p)] == [predicate]


LE = lambda n: tuple(ulong_bytes(n))  # noqa: E731

# setter, its arguments, then GetBin, GetNum, GetBool, GetString.
CONVERSIONS = [
    ("SetNum", (0x161, 32), LE(32), 32, False, bytes(LE(32)).decode()),
    ("SetNum", (0x100, TOP_BIT), LE(TOP_BIT), -(TOP_BIT), False, None),
    ("SetNum", (0x3, 0x64636261), LE(0x64636261), 0, False, "abcd" + "\0" * (ULONG_SIZE - 4)),
    ("SetBin", (0x161, (1, 2)), (1, 2), 0, False, "\x01\x02"),
    ("SetBin", (0x102, LE(1)), LE(1), 0, False, None),
    ("SetBool", (0x1, True), (1,), 0, True, "\x01"),
    ("SetBool", (0x1, False), (0,), 0, False, "\0"),
    ("SetBin", (0x1, (2,)), (2,), 0, True, None),
    ("SetBin", (0x1, (1, 0)), (1, 0), 0, False, None),
    ("SetBool", (0x102, True), (1,), 0, False, None),
    ("SetString", (0x3, None), (), 0, False, ""),
    ("SetString", (0x3, "\u00e9"), (0xC3, 0xA9), 0, False, "\u00e9"),
    ("SetBin", (0x3, b"a\xffb"), (0x61, 0xFF, 0x62), 0, False, "ab"),
    ("SetBin", (0x3, bytearray(b"a\0b")), (0x61, 0, 0x62), 0, False, "a\0b"),
    ("SetBin", (0x11, []), (), 0, False, ""),
]


@pytest.mark.parametrize("setter, args, binary, number, flag, text", CONVERSIONS)
def test_setter_and_getters(ll, filled, setter, args, binary, number, flag, text):
    assert call(ll, filled, setter, *args) is None
    assert call(ll, filled, "GetType") == args[0]
    assert call(ll, filled, "GetBin") == binary
    assert call(ll, filled, "GetLen") == len(binary)
    assert call(ll, filled, "GetNum") == number
    assert call(ll, filled, "GetBool") is flag
    if text is not None:
        assert call(ll, filled, "GetString") == text


def test_type_is_unsigned_where_number_is_signed(ll, attr):
    top = TOP_BIT
    ll.CK_ATTRIBUTE_SMART_SetNum(attr, 0x100, top)
    ll.CK_ATTRIBUTE_SMART_SetType(attr, top)
    assert call(ll, attr, "GetType") == top
    ll.CK_ATTRIBUTE_SMART_SetType(attr, 0x100)
    assert call(ll, attr, "GetNum") == -top


@pytest.mark.parametrize("method, args, expected", [
    ("SetType", (0x3,), (0x3, (1, 2, 3))),
    ("ResetValue", (), (0x102, ())),
    ("Reset", (), (0, ())),
    ("Reserve", (16,), (0x102, (0,) * 16)),
    ("Reserve", (0,), (0x102, ())),
])
def test_value_management(ll, filled, method, args, expected):
    assert call(ll, filled, method, *args) is None
    assert state(ll, filled) == expected


BAD_ARGUMENTS = [
    ("SetNum", (-1, 1), OverflowError, 2, "unsigned long"),
    ("SetNum", (ULONG_MAX + 1, 1), OverflowError, 2, "unsigned long"),
    ("SetNum", (1.0, 1), TypeError, 2, "unsigned long"),
    ("SetNum", (0x161, -1), OverflowError, 3, "unsigned long"),
    ("SetNum", (0x161, "1"), TypeError, 3, "unsigned long"),
    ("SetType", (None,), TypeError, 2, "unsigned long"),
    ("Reserve", (-1,), OverflowError, 2, "long"),
    ("Reserve", (2 ** 63,), OverflowError, 2, "long"),
    ("Reserve", (1.5,), TypeError, 2, "long"),
    ("SetBool", (0x1, 1), TypeError, 3, "bool"),
    ("SetBool", (0x1, None), TypeError, 3, "bool"),
    ("SetString", (0x3, b"ab"), TypeError, 3, "char const *"),
    ("SetString", (0x3, "\udcff"), TypeError, 3, "char const *"),
    ("SetString", (0x3, 5), TypeError, 3, "char const *"),
    ("SetBin", (0x11, (1, 256)), TypeError, 3, "std::vector< unsigned char > const &"),
    ("SetBin", (0x11, "ab"), TypeError, 3, "std::vector< unsigned char > const &"),
    ("SetBin", (0x11, 5), TypeError, 3, "std::vector< unsigned char > const &"),
    ("SetBin", (0x11, None), ValueError, 3, "std::vector< unsigned char > const &"),
    ("SetList", (0x40000211, [1]), TypeError, 3, "std::vector< CK_ATTRIBUTE_SMART > const &"),
    ("SetList", (0x40000211, 5), TypeError, 3, "std::vector< CK_ATTRIBUTE_SMART > const &"),
    ("SetList", (0x40000211, None), ValueError, 3, "std::vector< CK_ATTRIBUTE_SMART > const &"),
]


@pytest.mark.parametrize("method, args, error, argnum, type_text", BAD_ARGUMENTS)
def test_bad_arguments_leave_the_attribute_unchanged(ll, filled, method, args, error, argnum, type_text):
    with pytest.raises(error) as e:
        call(ll, filled, method, *args)
    expected = method_message(method, argnum, type_text)
    if error is ValueError:
        expected = "invalid null reference " + expected
    assert type(e.value) is error and str(e.value) == expected
    assert state(ll, filled) == (0x102, (1, 2, 3))


def test_text_with_a_nul_is_refused_not_cut(ll, filled):
    # Only the text before the NUL would reach the attribute.
    with pytest.raises(ValueError) as e:
        call(ll, filled, "SetString", 0x3, "ab\0cd")
    assert str(e.value) == method_message("SetString", 3, "char const *") + ": embedded null character"
    assert state(ll, filled) == (0x102, (1, 2, 3))


UNALLOCATABLE = r"""
from pkcs11_lowlevel import LowLevel, _LowLevel as ll
a = ll.new_CK_ATTRIBUTE_SMART()
ll.CK_ATTRIBUTE_SMART_SetBin(a, 0x102, (1, 2, 3))
try:
    ll.CK_ATTRIBUTE_SMART_Reserve(a, 2 ** 62)
except MemoryError:
    print("MemoryError", ll.CK_ATTRIBUTE_SMART_GetType(a), ll.CK_ATTRIBUTE_SMART_GetBin(a))
"""


@pytest.mark.fresh_interpreter
def test_unallocatable_reserve_is_memory_error():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's operator new aborts instead of throwing std::bad_alloc")
    proc = run_python(UNALLOCATABLE)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "MemoryError 258 (1, 2, 3)"


CONST_METHODS = ["GetType", "GetLen", "IsString", "IsBool", "IsNum", "IsAttributeList", "IsBin",
                 "GetString", "GetNum", "GetBool"]
OTHER_METHODS = ["Reset", "ResetValue", "GetBin"]


@pytest.mark.parametrize("method", CONST_METHODS + OTHER_METHODS)
@pytest.mark.parametrize("obj", [None, 5, "attr"])
def test_object_argument(ll, method, obj):
    with pytest.raises(TypeError) as e:
        getattr(ll, "CK_ATTRIBUTE_SMART_" + method)(obj)
    const = " const" if method in CONST_METHODS else ""
    assert str(e.value) == method_message(method, 1, "CK_ATTRIBUTE_SMART%s *" % const)


@pytest.mark.parametrize("method, args", [
    ("SetNum", (1, 2)), ("SetBin", (1, ())), ("SetList", (1, [])), ("Reserve", (1,)), ("SetType", (1,)),
])
def test_object_argument_of_tuple_methods(ll, method, args):
    with pytest.raises(TypeError) as e:
        getattr(ll, "CK_ATTRIBUTE_SMART_" + method)(None, *args)
    assert str(e.value) == method_message(method, 1, "CK_ATTRIBUTE_SMART *")


def test_argument_counts(ll, attr):
    with pytest.raises(TypeError) as e:
        ll.CK_ATTRIBUTE_SMART_SetNum(attr, 1)
    assert str(e.value) == "CK_ATTRIBUTE_SMART_SetNum expected 3 arguments, got 2"


def test_flat_function_table(ll):
    names = [n for n in dir(ll) if "CK_ATTRIBUTE_SMART" in n and callable(getattr(ll, n))]
    assert len(names) == 24


needs_attr_lists = pytest.mark.skipif(
    not hasattr(__import__("pkcs11_lowlevel")._LowLevel, "new_ckattrlist"),
    reason="ckattrlist is not in this build yet")


def inner_records(value):
    """The (type, pValue, ulValueLen) records of a nested-template value."""
    raw = bytes(value)
    return [tuple(int.from_bytes(raw[i + k * ULONG_SIZE:i + (k + 1) * ULONG_SIZE], "little") for k in range(3))
            for i in range(0, len(raw), RECORD)]


@needs_attr_lists
def test_set_list(ll, filled):
    ll.CK_ATTRIBUTE_SMART_SetList(filled, 0x40000211, [])
    assert state(ll, filled) == (0x40000211, ())
    a, b = ll.new_CK_ATTRIBUTE_SMART(), ll.new_CK_ATTRIBUTE_SMART()
    ll.CK_ATTRIBUTE_SMART_SetNum(a, 0x0, 4)
    ll.CK_ATTRIBUTE_SMART_SetBool(b, 0x104, True)
    ll.CK_ATTRIBUTE_SMART_SetList(filled, 0x40000212, ll.new_ckattrlist([a, b, ll.new_CK_ATTRIBUTE_SMART()]))
    records = inner_records(call(ll, filled, "GetBin"))
    assert call(ll, filled, "GetLen") == 3 * RECORD
    assert [(t, n) for t, _, n in records] == [(0x0, ULONG_SIZE), (0x104, 1), (0, 0)]
    assert records[2][1] == 0 and records[0][1] and records[1][1]
    assert ctypes.string_at(records[1][1], 1) == b"\x01"
    assert call(ll, filled, "GetNum") == 0 and call(ll, filled, "GetBool") is False


LIFETIME = r"""
import ctypes
from pkcs11_lowlevel import LowLevel, _LowLevel as ll
U = ctypes.sizeof(ctypes.c_ulong)

def records(attr):
    raw = bytes(ll.CK_ATTRIBUTE_SMART_GetBin(attr))
    return [[int.from_bytes(raw[i + k * U:i + (k + 1) * U], "little") for k in range(3)]
            for i in range(0, len(raw), 3 * U)]

inner = ll.new_CK_ATTRIBUTE_SMART()
ll.CK_ATTRIBUTE_SMART_SetBin(inner, 0x102, b"inner-value")
outer = ll.new_CK_ATTRIBUTE_SMART()
ll.CK_ATTRIBUTE_SMART_SetList(outer, 0x40000211, [inner])
ll.delete_CK_ATTRIBUTE_SMART(inner)
copies = ll.new_ckattrlist([outer, outer])     # element copies share the buffers
ll.CK_ATTRIBUTE_SMART_Reset(outer)             # the original lets go of them
ll.delete_CK_ATTRIBUTE_SMART(outer)
ll.ckattrlist___delitem__(copies, 0)
(t, p, n), = records(ll.ckattrlist___getitem__(copies, 0))
print(t == 0x102, ctypes.string_at(p, n))
ll.delete_ckattrlist(copies)
"""


@pytest.mark.fresh_interpreter
@needs_attr_lists
def test_inner_buffers_outlive_the_original(ll):
    """Run it with the sanitizer build to catch a read of freed memory."""
    proc = run_python(LIFETIME)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "b'inner-value'"]
