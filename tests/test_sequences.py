"""The list types ckbytelist, ckulonglist and ckattrlist, their iterator, and
cdata/memmove: the operations, their messages, and how list arguments are
taken (any sequence where a list is only read, the module's own list where it
is written)."""
import array

import pytest

from pkcs11_lowlevel import LowLevel

from support.builders import attribute
from support.constants import ULONG_MAX
from support.messages import exactly, message


LIST_NAMES = ["ckulonglist", "ckbytelist", "ckattrlist"]
LIST_FUNCS = [
    "{0}_iterator", "{0}___nonzero__", "{0}___bool__", "{0}___len__", "{0}___getslice__", "{0}___setslice__",
    "{0}___delslice__", "{0}___delitem__", "{0}___getitem__", "{0}___setitem__", "{0}_pop", "{0}_append",
    "{0}_empty", "{0}_size", "{0}_swap", "{0}_begin", "{0}_end", "{0}_rbegin", "{0}_rend", "{0}_clear",
    "{0}_get_allocator", "{0}_pop_back", "{0}_erase", "new_{0}", "{0}_push_back", "{0}_front", "{0}_back",
    "{0}_assign", "{0}_resize", "{0}_insert", "{0}_reserve", "{0}_capacity", "delete_{0}", "{0}_swigregister",
    "{0}_swiginit",
]
ITERATOR_FUNCS = [
    "delete_SwigPyIterator", "SwigPyIterator_value", "SwigPyIterator_incr", "SwigPyIterator_decr",
    "SwigPyIterator_distance", "SwigPyIterator_equal", "SwigPyIterator_copy", "SwigPyIterator_next",
    "SwigPyIterator___next__", "SwigPyIterator_previous", "SwigPyIterator_advance", "SwigPyIterator___eq__",
    "SwigPyIterator___ne__", "SwigPyIterator___iadd__", "SwigPyIterator___isub__", "SwigPyIterator___add__",
    "SwigPyIterator___sub__", "SwigPyIterator_swigregister",
]

BYTES_REF = "std::vector< unsigned char > &"
BYTES_CONST_REF = "std::vector< unsigned char > const &"
ATTRS_CONST_REF = "std::vector< CK_ATTRIBUTE_SMART > const &"


def test_function_table_order(ll):
    # The module dictionary keeps the order of the function table.
    names = [n for n in vars(ll) if callable(getattr(ll, n))]
    expected = ["cdata", "memmove"] + ITERATOR_FUNCS + [f.format(n) for n in LIST_NAMES for f in LIST_FUNCS]
    assert names[:len(expected)] == expected


# --- constructors ---------------------------------------------------------

@pytest.mark.parametrize("cls, args, expected", [
    (LowLevel.ckbytelist, (), []),
    (LowLevel.ckbytelist, (b"\x00ab\xff",), [0, 97, 98, 255]),
    (LowLevel.ckbytelist, (bytearray(b"xy"),), [120, 121]),
    (LowLevel.ckbytelist, (memoryview(b"hello")[1:4],), [101, 108, 108]),
    (LowLevel.ckbytelist, (memoryview(b"hello")[::2],), [104, 108, 111]),   # not contiguous
    (LowLevel.ckbytelist, (array.array("B", [1, 2]),), [1, 2]),
    (LowLevel.ckbytelist, ([1, 2, 255],), [1, 2, 255]),
    (LowLevel.ckbytelist, ((7,),), [7]),
    (LowLevel.ckbytelist, (range(3),), [0, 1, 2]),
    (LowLevel.ckbytelist, (3,), [0, 0, 0]),
    (LowLevel.ckbytelist, (3, 255), [255, 255, 255]),
    (LowLevel.ckulonglist, ([0, ULONG_MAX],), [0, ULONG_MAX]),
    (LowLevel.ckulonglist, (2, 9), [9, 9]),
    (LowLevel.ckulonglist, (b"\x01\x02",), [1, 2]),
])
def test_constructor(cls, args, expected):
    assert list(cls(*args)) == expected


def test_constructor_copies_its_source():
    source = bytearray(b"abc")
    lst = LowLevel.ckbytelist(source)
    source[0] = 0
    other = LowLevel.ckbytelist(lst)
    lst[1] = 0
    assert list(lst) == [97, 0, 99] and list(other) == [97, 98, 99]


BYTELIST_OVERLOADS = (
    "Wrong number or type of arguments for overloaded function 'new_ckbytelist'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    std::vector< unsigned char >::vector()\n"
    "    std::vector< unsigned char >::vector(std::vector< unsigned char > const &)\n"
    "    std::vector< unsigned char >::vector(std::vector< unsigned char >::size_type)\n"
    "    std::vector< unsigned char >::vector(std::vector< unsigned char >::size_type,"
    "std::vector< unsigned char >::value_type const &)\n")


@pytest.mark.parametrize("args", [
    (3, 256), ([300],), ([1, -1],), ("abc",), (b"ab", 1), (LowLevel.ckulonglist([1]),),
    (memoryview(b"ab").cast("c"),), (1.0,),
])
def test_constructor_refusals(ll, args):
    with pytest.raises(TypeError, match=exactly(BYTELIST_OVERLOADS)):
        ll.new_ckbytelist(*args)


def test_constructor_from_none_is_a_null_reference(ll):
    with pytest.raises(ValueError, match=exactly(
            "invalid null reference " + message("new_ckbytelist", 1, BYTES_CONST_REF))):
        ll.new_ckbytelist(None)


def test_constructor_too_many_arguments(ll):
    with pytest.raises(TypeError, match=exactly(
            "new_ckbytelist expected at most 2 arguments, got 3\nAdditional information:\n" + BYTELIST_OVERLOADS)):
        ll.new_ckbytelist(1, 2, 3)


def test_attribute_list_constructor_gives_default_attributes():
    lst = LowLevel.ckattrlist(2)
    assert [a.GetType() for a in lst] == [0, 0] and [a.GetLen() for a in lst] == [0, 0]
    copies = LowLevel.ckattrlist(2, attribute(0x100, 7))
    assert [(a.GetType(), a.GetNum()) for a in copies] == [(0x100, 7), (0x100, 7)]


# --- arguments of methods that read or write a list ----------------------

@pytest.mark.parametrize("value, expected", [
    (b"\x01\x02", [1, 2]), (bytearray(b"\x03"), [3]), (memoryview(b"\x00\x04\x05")[1:], [4, 5]),
    ([6, 7], [6, 7]), ((8,), [8]), (range(2), [0, 1]), (LowLevel.ckbytelist(b"z"), [122]), (b"", []),
])
def test_read_only_byte_argument_takes_any_byte_sequence(value, expected):
    attr = LowLevel.CK_ATTRIBUTE_SMART()
    attr.SetBin(0x11, value)
    assert list(attr.GetBin()) == expected


@pytest.mark.parametrize("value, error, text", [
    (None, ValueError, "invalid null reference " + message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    ("abc", TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    ([300], TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    ([1, "a"], TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    (LowLevel.ckulonglist([1]), TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    (memoryview(b"ab").cast("c"), TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    (memoryview(bytes([0, 200])).cast("b"), TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
    (5, TypeError, message("CK_ATTRIBUTE_SMART_SetBin", 3, BYTES_CONST_REF)),
])
def test_read_only_byte_argument_refusals(value, error, text):
    attr = attribute(0x11)
    attr.SetBin(0x11, b"keep")
    with pytest.raises(error, match=exactly(text)):
        attr.SetBin(0x11, value)
    assert bytes(attr.GetBin()) == b"keep"


def test_read_only_attribute_list_argument():
    attr = LowLevel.CK_ATTRIBUTE_SMART()
    attr.SetList(0x40000211, [attribute(0x100, 1)])
    attr.SetList(0x40000211, LowLevel.ckattrlist(1))
    with pytest.raises(ValueError, match=exactly(
            "invalid null reference " + message("CK_ATTRIBUTE_SMART_SetList", 3, ATTRS_CONST_REF))):
        attr.SetList(0x40000211, None)
    for bad in ([1], [None], LowLevel.ckbytelist(b"a"), b"ab"):
        with pytest.raises(TypeError, match=exactly(message("CK_ATTRIBUTE_SMART_SetList", 3, ATTRS_CONST_REF))):
            attr.SetList(0x40000211, bad)


@pytest.mark.parametrize("value, error", [
    (b"ab", TypeError), ([1, 2], TypeError), (bytearray(b"a"), TypeError), (LowLevel.ckulonglist(), TypeError),
    (None, ValueError),
])
def test_written_list_argument_needs_the_module_list(ll, value, error):
    text = message("ckbytelist_swap", 2, BYTES_REF)
    if error is ValueError:
        text = "invalid null reference " + text
    lst = LowLevel.ckbytelist(b"x")
    with pytest.raises(error, match=exactly(text)):
        ll.ckbytelist_swap(lst, value)
    assert list(lst) == [120]


def _released_view():
    view = memoryview(b"ab")
    view.release()
    return view


# One row per kind of object offered where a byte list is only read: what the
# parameter receives, or None when it is refused. bytes, bytearray and
# contiguous unsigned-byte memoryviews take the buffer path; everything else
# the element-wise path, with the same answers.
BYTE_ARGUMENTS = [
    ("bytes", lambda: b"\x01\x02\xff", b"\x01\x02\xff"),
    ("bytes-empty", lambda: b"", b""),
    ("bytearray", lambda: bytearray(b"\x03\x04"), b"\x03\x04"),
    ("memoryview-B-slice", lambda: memoryview(b"\x00\x05\x06")[1:], b"\x05\x06"),
    ("memoryview-of-bytearray", lambda: memoryview(bytearray(b"\x07")), b"\x07"),
    ("memoryview-B-strided", lambda: memoryview(b"\x01\x02\x03\x04")[::2], b"\x01\x03"),
    ("memoryview-H-small-values", lambda: memoryview(array.array("H", [1, 2])), b"\x01\x02"),
    ("memoryview-H-large-value", lambda: memoryview(array.array("H", [1, 300])), None),
    ("memoryview-c", lambda: memoryview(b"ab").cast("c"), None),
    ("memoryview-b-negative", lambda: memoryview(bytes([0, 200])).cast("b"), None),
    ("memoryview-2d", lambda: memoryview(b"abcd").cast("B", [2, 2]), None),
    ("memoryview-released", _released_view, None),
    ("list", lambda: [8, 9], b"\x08\x09"),
    ("list-out-of-range", lambda: [300], None),
    ("list-non-int", lambda: [1, "a"], None),
    ("tuple", lambda: (10,), b"\x0a"),
    ("range", lambda: range(2), b"\x00\x01"),
    ("str", lambda: "abc", None),
    ("ckbytelist", lambda: LowLevel.ckbytelist(b"z"), b"z"),
    ("ckulonglist", lambda: LowLevel.ckulonglist([1]), None),
    ("None", lambda: None, None),
]


def _login(ll, fake_lib, fake, value):
    rv = ll.CPKCS11Lib_C_Login(fake_lib, LowLevel.CK_SESSION_HANDLE(), 1, value)
    assert rv == 0
    line = fake.log()[-1]
    return b"" if "pPin=null ulPinLen=0x0" in line else fake.last_input("C_Login.pPin")


def _encrypt(ll, fake_lib, fake, value):
    out = LowLevel.ckbytelist()
    rv = ll.CPKCS11Lib_C_Encrypt(fake_lib, LowLevel.CK_SESSION_HANDLE(), value, out)
    if rv == LowLevel.CKR_ARGUMENTS_BAD and not fake.log():
        return b""   # an empty input never reaches the provider
    assert rv == 0
    return fake.last_input("C_Encrypt.pData")


def _set_bin(ll, fake_lib, fake, value):
    attr = attribute(0x11)
    attr.SetBin(0x11, b"keep")
    attr.SetBin(0x11, value)
    return bytes(attr.GetBin())


def _new_list(ll, fake_lib, fake, value):
    return bytes(LowLevel.ckbytelist(value))


BYTE_PARAMETERS = [
    # name, call, declared type, None's exception
    ("CPKCS11Lib_C_Login", _login, 4, "std::vector< unsigned char >", TypeError),
    ("CPKCS11Lib_C_Encrypt", _encrypt, 3, "std::vector< unsigned char >", TypeError),
    ("CK_ATTRIBUTE_SMART_SetBin", _set_bin, 3, BYTES_CONST_REF, ValueError),
    ("new_ckbytelist", _new_list, 1, BYTES_CONST_REF, ValueError),
]


@pytest.mark.parametrize("kind, make, expected", BYTE_ARGUMENTS, ids=[c[0] for c in BYTE_ARGUMENTS])
@pytest.mark.parametrize("func, call, argnum, type_text, none_error", BYTE_PARAMETERS,
                         ids=[p[0] for p in BYTE_PARAMETERS])
def test_read_only_byte_argument_table(ll, fake_lib, fake, kind, make, expected, func, call, argnum, type_text,
                                       none_error):
    value = make()
    if expected is not None:
        assert call(ll, fake_lib, fake, value) == expected
    else:
        if value is None and none_error is ValueError:
            error, text = ValueError, "invalid null reference " + message(func, argnum, type_text)
        elif func == "new_ckbytelist":
            error, text = TypeError, BYTELIST_OVERLOADS
        else:
            error, text = TypeError, message(func, argnum, type_text)
        with pytest.raises(error, match=exactly(text)):
            call(ll, fake_lib, fake, value)
        assert fake.log() == []
    # Every buffer taken is given back: otherwise the bytearray could not
    # grow, and the memoryview could not be released (BufferError).
    if isinstance(value, bytearray):
        value += b"!"
    elif isinstance(value, memoryview):
        value.release()


def test_slice_argument_messages_name_the_list_type(ll):
    lst = LowLevel.ckbytelist(b"abc")
    with pytest.raises(ValueError, match=exactly(
            "invalid null reference " + message("ckbytelist___setslice__", 4, BYTES_CONST_REF))):
        ll.ckbytelist___setslice__(lst, 0, 1, None)
    with pytest.raises(TypeError, match="^Wrong number or type of arguments for overloaded function"):
        lst[0:1] = "ab"
    assert list(lst) == [97, 98, 99]


# --- elements ---------------------------------------------------------------

@pytest.mark.parametrize("name, func, value, error, type_text", [
    ("ckbytelist", "append", 256, OverflowError, "std::vector< unsigned char >::value_type"),
    ("ckbytelist", "append", -1, OverflowError, "std::vector< unsigned char >::value_type"),
    ("ckbytelist", "append", "a", TypeError, "std::vector< unsigned char >::value_type"),
    ("ckbytelist", "push_back", 1.0, TypeError, "std::vector< unsigned char >::value_type"),
    ("ckulonglist", "append", ULONG_MAX + 1, OverflowError, "std::vector< unsigned long >::value_type"),
    ("ckulonglist", "push_back", -1, OverflowError, "std::vector< unsigned long >::value_type"),
    ("ckattrlist", "append", 5, TypeError, "std::vector< CK_ATTRIBUTE_SMART >::value_type const &"),
    ("ckattrlist", "append", None, ValueError, "std::vector< CK_ATTRIBUTE_SMART >::value_type const &"),
])
def test_element_refusals(ll, name, func, value, error, type_text):
    lst = getattr(LowLevel, name)()
    text = message("%s_%s" % (name, func), 2, type_text)
    if error is ValueError:
        text = "invalid null reference " + text
    with pytest.raises(error, match=exactly(text)):
        getattr(ll, "%s_%s" % (name, func))(lst, value)
    assert len(lst) == 0


def test_assign_refuses_an_element_out_of_range(ll):
    lst = LowLevel.ckbytelist(b"ab")
    with pytest.raises(OverflowError, match=exactly(
            message("ckbytelist_assign", 3, "std::vector< unsigned char >::value_type"))):
        ll.ckbytelist_assign(lst, 2, 256)
    assert list(lst) == [97, 98]


def test_resize_overload_message(ll):
    with pytest.raises(TypeError) as e:
        ll.ckbytelist_resize(LowLevel.ckbytelist(), 1, 256)
    assert str(e.value) == (
        "Wrong number or type of arguments for overloaded function 'ckbytelist_resize'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    std::vector< unsigned char >::resize(std::vector< unsigned char >::size_type)\n"
        "    std::vector< unsigned char >::resize(std::vector< unsigned char >::size_type,"
        "std::vector< unsigned char >::value_type const &)\n")


# --- indexing and slices ------------------------------------------------------

SLICES = [slice(None), slice(1, 4), slice(-3, None), slice(None, None, 2), slice(None, None, -1),
          slice(4, 0, -2), slice(-100, 100), slice(10, 20), slice(1, -1, 3), slice(3, 1)]


@pytest.mark.parametrize("sl", SLICES, ids=str)
def test_slices_follow_python(sl):
    data = [10, 11, 12, 13, 14, 15]
    lst = LowLevel.ckulonglist(data)
    part = lst[sl]
    assert isinstance(part, LowLevel.ckulonglist) and list(part) == data[sl]
    del lst[sl]
    del data[sl]
    assert list(lst) == data


@pytest.mark.parametrize("sl, values", [
    (slice(1, 3), [7]), (slice(0, 0), [1, 2]), (slice(None, None, 2), [7, 8, 9]),
    (slice(None, None, -2), [7, 8, 9]), (slice(4, None), []),
], ids=str)
def test_slice_assignment_follows_python(sl, values):
    data = [1, 2, 3, 4, 5]
    lst = LowLevel.ckbytelist(data)
    lst[sl] = values
    data[sl] = values
    assert list(lst) == data


@pytest.mark.parametrize("index, expected", [(0, 97), (2, 99), (-1, 99), (-3, 97)])
def test_index(index, expected):
    assert LowLevel.ckbytelist(b"abc")[index] == expected


@pytest.mark.parametrize("operation", [
    lambda lst: lst[3], lambda lst: lst[-4], lambda lst: lst.__setitem__(3, 1),
    lambda lst: lst.__delitem__(-4),
])
def test_index_out_of_range(operation):
    lst = LowLevel.ckbytelist(b"abc")
    with pytest.raises(IndexError, match=exactly("index out of range")):
        operation(lst)
    assert list(lst) == [97, 98, 99]


@pytest.mark.parametrize("operation", [
    lambda lst: lst[::0], lambda lst: lst.__setitem__(slice(None, None, 0), [1]),
    lambda lst: lst.__delitem__(slice(None, None, 0)),
])
def test_slice_step_zero(operation):
    lst = LowLevel.ckbytelist(b"abcde")
    with pytest.raises(ValueError, match=exactly("slice step cannot be zero")):
        operation(lst)
    assert list(lst) == [97, 98, 99, 100, 101]


def test_extended_slice_assignment_of_another_size():
    lst = LowLevel.ckbytelist(b"abcde")
    with pytest.raises(ValueError, match=exactly("attempt to assign sequence of size 2 to extended slice of size 3")):
        lst[::2] = [1, 2]
    assert list(lst) == [97, 98, 99, 100, 101]


def test_pop_on_empty_list():
    lst = LowLevel.ckulonglist()
    with pytest.raises(IndexError, match=exactly("pop from empty container")):
        lst.pop()
    assert len(lst) == 0


def test_list_operations():
    lst = LowLevel.ckulonglist([1, 2, 3])
    assert (len(lst), lst.size(), bool(lst), lst.empty()) == (3, 3, True, False)
    assert (lst.front(), lst.back(), lst.pop()) == (1, 3, 3)
    lst.push_back(9)
    lst.append(10)
    lst.pop_back()
    assert list(lst) == [1, 2, 9]
    other = LowLevel.ckulonglist([5])
    lst.swap(other)
    assert (list(lst), list(other)) == ([5], [1, 2, 9])
    lst.assign(2, 4)
    lst.resize(4)
    lst.resize(5, 8)
    assert list(lst) == [4, 4, 0, 0, 8]
    lst.reserve(100)
    assert lst.capacity() >= 100
    lst.clear()
    assert (len(lst), bool(lst), lst.empty()) == (0, False, True)


# --- iterators --------------------------------------------------------------

def test_iteration_yields_elements():
    assert list(LowLevel.ckbytelist(b"ab")) == [97, 98]
    assert list(LowLevel.ckulonglist([3, 4])) == [3, 4]
    assert list(reversed(LowLevel.ckulonglist([3, 4]))) == [4, 3]
    it = iter(LowLevel.ckbytelist(b"a"))
    assert next(it) == 97
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_operations():
    lst = LowLevel.ckulonglist([10, 11, 12, 13])
    first, last = lst.begin(), lst.end()
    assert (last - first, first.distance(last), (first + 2).value()) == (4, 4, 12)
    assert first == lst.begin() and first != last
    it = first.copy()
    it += 3
    assert it.value() == 13 and it.previous() == 12 and it.value() == 12
    assert lst.rbegin().value() == 13 and (lst.rend() - lst.rbegin()) == 4
    after = lst.erase(lst.begin() + 1)
    assert after.value() == 12 and list(lst) == [10, 12, 13]
    assert lst.erase(lst.begin(), lst.begin() + 2).value() == 13 and list(lst) == [13]
    assert lst.insert(lst.begin(), 5).value() == 5
    lst.insert(lst.end(), 2, 6)
    assert list(lst) == [5, 13, 6, 6]


def test_iterator_keeps_its_list_alive():
    it = LowLevel.ckbytelist(b"xyz").begin()
    it.incr(2)
    assert it.value() == 122


def test_iterators_of_different_lists(ll):
    a, b = LowLevel.ckbytelist(b"a"), LowLevel.ckbytelist(b"a")
    assert a.begin() != b.begin() and not (a.begin() == LowLevel.ckulonglist([1]).begin())
    # SWIG raises the C++ exception object itself (std::invalid_argument *).
    with pytest.raises(RuntimeError, match="std::invalid_argument"):
        a.end().distance(b.begin())
    with pytest.raises(TypeError):
        a.end() - b.begin()


def test_iterator_argument_must_belong_to_the_list(ll):
    lst, other = LowLevel.ckbytelist(b"ab"), LowLevel.ckbytelist(b"ab")
    text = message("ckbytelist_erase", 2, "std::vector< unsigned char >::iterator")
    with pytest.raises(TypeError, match=exactly(text)):
        lst.erase(other.begin())
    assert list(lst) == [97, 98]


# --- attribute lists: views and copies --------------------------------------

def test_indexed_element_is_a_view_of_the_list():
    lst = LowLevel.ckattrlist(2)
    lst[1].SetNum(0x100, 5)
    lst.front().SetType(7)
    lst.back().SetNum(0x161, 6)
    assert [(a.GetType(), a.GetNum()) for a in lst] == [(7, 0), (0x161, 6)]


def test_iterated_and_popped_elements_are_copies():
    lst = LowLevel.ckattrlist(2)
    for attr in lst:
        attr.SetType(9)
    popped = lst.pop()
    popped.SetType(9)
    assert popped.thisown and [a.GetType() for a in lst] == [0]


def test_view_keeps_its_list_alive():
    view = LowLevel.ckattrlist([attribute(5)])[0]
    assert view.GetType() == 5


def test_view_survives_growth_that_keeps_its_storage():
    lst = LowLevel.ckattrlist()
    lst.reserve(4)
    lst.append(attribute(1))
    view = lst[0]
    lst.append(attribute(2))
    view.SetType(3)
    assert lst[0].GetType() == 3


def test_element_assignment_copies(ll):
    lst = LowLevel.ckattrlist(2)
    attr = attribute(4)
    lst[0] = attr
    lst[1] = lst[0]
    attr.SetType(5)
    assert [a.GetType() for a in lst] == [4, 4]


# --- cdata and memmove --------------------------------------------------------

def test_memmove_writes_text_and_a_zero_byte(ll):
    attr = LowLevel.CK_ATTRIBUTE_SMART()
    attr.SetType(ULONG_MAX)   # the type is the attribute object's first field
    assert ll.memmove(attr, "abc") is None
    assert attr.GetType() == 0xFFFFFFFF00636261
    assert ll.cdata(attr, 5) == "abc\x00\udcff"
    assert ll.cdata(attr) == "a"


def test_cdata_of_null_is_none(ll):
    assert ll.cdata(None) is None and ll.cdata(None, 10) is None


@pytest.mark.parametrize("func, args, error, text", [
    ("cdata", ("x",), TypeError, message("cdata", 1, "void *")),
    ("cdata", (b"x",), TypeError, message("cdata", 1, "void *")),
    ("cdata", (None, -1), OverflowError, message("cdata", 2, "size_t")),
    ("cdata", (None, 1.0), TypeError, message("cdata", 2, "size_t")),
    ("memmove", (5, "x"), TypeError, message("memmove", 1, "void *")),
    ("memmove", (None, "x"), ValueError, "invalid null reference " + message("memmove", 1, "void *")),
    ("memmove", ("attr", 5), TypeError, message("memmove", 2, "void const *")),
    ("memmove", ("attr", b"x"), TypeError, message("memmove", 2, "void const *")),
    ("memmove", ("attr",), TypeError, "memmove expected 2 arguments, got 1"),
    ("cdata", (None, 1, 2), TypeError, "cdata expected at most 2 arguments, got 3"),
])
def test_raw_memory_refusals(ll, func, args, error, text):
    attr = attribute(7)
    args = tuple(attr if a == "attr" else a for a in args)
    with pytest.raises(error, match=exactly(text)):
        getattr(ll, func)(*args)
    assert attr.GetType() == 7
