"""Uses of the list types that would reach freed or foreign memory with SWIG's
stock vector wrapping: stale element views and iterators, operations on
empty lists, iterators of other lists, impossible counts and a null memmove
destination. Each runs in a fresh interpreter (under AddressSanitizer when
the suite runs through scripts/sanitize.sh) and must end cleanly with the
expected Python exception or result."""
import os

import pytest

from support.cases import STALE_VIEW, run_case
from support.constants import TOP_BIT, ULONG_MAX


@pytest.mark.parametrize("get", ["lst[0]", "lst.front()", "lst[-1]", "lst.back()"])
@pytest.mark.parametrize("change", [
    "for _ in range(50): lst.append(L.CK_ATTRIBUTE_SMART())",   # reallocates
    "lst.insert(lst.begin(), L.CK_ATTRIBUTE_SMART())",
    "lst.resize(100)",
    "lst.clear()",
    "lst.pop_back(); lst.pop_back()",
    "lst.resize(0)",
    "del lst[:]",
    "lst.erase(lst.begin(), lst.end())",
    "lst.swap(L.ckattrlist())",
    "ll.delete_ckattrlist(lst)",
])
@pytest.mark.fresh_interpreter
def test_stale_element_view_is_refused(get, change):
    lines = run_case("""
        lst = attrs(2)
        view = %s
        %s
        outcome(lambda: view.GetNum())
        outcome(lambda: view.SetNum(0x100, 7))
        outcome(lambda: L.ckattrlist([view]))
        """ % (get, change))
    assert lines[0] == STALE_VIEW % ("GetNum", "const ")
    assert lines[1] == STALE_VIEW % ("SetNum", "")
    assert lines[2].startswith("raised TypeError: Wrong number or type of arguments for overloaded function "
                               "'new_ckattrlist'")


@pytest.mark.fresh_interpreter
def test_stale_view_refused_as_an_element_argument():
    lines = run_case("""
        lst = attrs(1)
        view = lst[0]
        lst.clear()
        other = attrs(1)
        outcome(lambda: other.append(view))
        outcome(lambda: other.__setitem__(0, view))
        attr = L.CK_ATTRIBUTE_SMART()
        outcome(lambda: attr.SetList(0x40000211, [view]))
        outcome(lambda: ll.cdata(view, 8))
        outcome(lambda: ll.memmove(view, "abc"))
        """)
    ref = "std::vector< CK_ATTRIBUTE_SMART >::value_type const &"
    assert lines == [
        "raised ValueError: in method 'ckattrlist_append', argument 2 of type '%s'" % ref,
        "raised TypeError: Wrong number or type of arguments for overloaded function 'ckattrlist___setitem__'.",
        "raised TypeError: in method 'CK_ATTRIBUTE_SMART_SetList', argument 3 of type "
        "'std::vector< CK_ATTRIBUTE_SMART > const &'",
        "raised ValueError: in method 'cdata', argument 1 of type 'void *'",
        "raised ValueError: in method 'memmove', argument 1 of type 'void *'",
    ]


@pytest.mark.fresh_interpreter
def test_live_view_still_changes_its_list():
    lines = run_case("""
        lst = attrs(3)
        view = lst[1]
        lst.pop_back()                      # shrinks, but the element is still there
        view.SetNum(0x100, 42)
        del lst                             # the view keeps the list alive
        print(view.GetNum(), [a.GetNum() for a in view.__swig_container])
        disowned = L.CK_ATTRIBUTE_SMART()
        disowned.SetNum(0x100, 5)
        disowned.thisown = False            # not owned, yet not a view
        print(disowned.GetNum(), len(ll.cdata(view, 8)))
        ll.delete_CK_ATTRIBUTE_SMART(disowned)   # nothing else frees it
        """)
    assert lines == ["42 [0, 42]", "5 8"]


@pytest.mark.parametrize("make, element", [
    ("L.ckbytelist(b'abc')", "1"), ("L.ckulonglist([10, 11, 12])", "1"), ("attrs(3)", "L.CK_ATTRIBUTE_SMART()"),
])
@pytest.mark.fresh_interpreter
def test_iterator_after_reallocation_keeps_its_position(make, element):
    lines = run_case("""
        lst = %s
        it = lst.begin() + 1
        py_it = iter(lst); next(py_it)
        first = repr(it.value()) if not hasattr(it.value(), 'GetNum') else it.value().GetNum()
        for _ in range(100): lst.append(%s)
        second = it.value() if not hasattr(it.value(), 'GetNum') else it.value().GetNum()
        print(first == repr(second) or first == second, len(lst))
        nxt = next(py_it)
        print(nxt if not hasattr(nxt, 'GetNum') else nxt.GetNum())
        """ % (make, element))
    assert lines[0] == "True 103"
    assert lines[1] in ("98", "11", "1")


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("make", ["L.ckbytelist(b'abc')", "L.ckulonglist([10, 11, 12])", "attrs(3)"])
def test_iterator_past_the_shrunk_end_is_refused(make):
    lines = run_case("""
        lst = %s
        it = lst.begin() + 3
        rit = lst.rbegin() + 2
        py_it = iter(lst); next(py_it); next(py_it)
        lst.resize(1)
        outcome(lambda: it.value())
        outcome(lambda: rit.value())
        outcome(lambda: next(py_it))
        outcome(lambda: it.incr())
        outcome(lambda: lst.erase(it))
        outcome(lambda: lst.insert(it, lst[0]))
        lst.clear()
        outcome(lambda: lst.begin().value())
        outcome(lambda: lst.end().decr())
        outcome(lambda: lst.begin().incr())
        outcome(lambda: len(lst))
        """ % make)
    erase = "raised TypeError: in method '%s_erase', argument 2 of type 'std::vector< %s >::iterator'"
    insert = "raised TypeError: in method '%s_insert', argument 2 of type 'std::vector< %s >::iterator'"
    name, elem = {"L.ckbytelist(b'abc')": ("ckbytelist", "unsigned char"),
                  "L.ckulonglist([10, 11, 12])": ("ckulonglist", "unsigned long"),
                  "attrs(3)": ("ckattrlist", "CK_ATTRIBUTE_SMART")}[make]
    assert lines == ["raised StopIteration: "] * 4 + [erase % (name, elem), insert % (name, elem)] + \
        ["raised StopIteration: "] * 3 + ["returned 0"]


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("name", ["ckbytelist", "ckulonglist", "ckattrlist"])
def test_empty_list_operations_are_refused(name):
    lines = run_case("""
        lst = L.%s()
        outcome(lambda: lst.pop_back())
        outcome(lambda: lst.front())
        outcome(lambda: lst.back())
        outcome(lambda: lst.pop())
        outcome(lambda: lst.erase(lst.begin()))
        outcome(lambda: lst.erase(lst.end(), lst.begin()).value())
        outcome(lambda: len(lst))
        """ % name)
    assert lines == [
        "raised IndexError: pop from empty container",
        "raised IndexError: index out of range",
        "raised IndexError: index out of range",
        "raised IndexError: pop from empty container",
        "raised IndexError: index out of range",
        "raised StopIteration: ",
        "returned 0",
    ]


@pytest.mark.parametrize("name, make", [
    ("ckbytelist", "L.ckbytelist(b'abcd')"), ("ckulonglist", "L.ckulonglist([1, 2, 3, 4])"),
    ("ckattrlist", "attrs(4)"),
])
@pytest.mark.fresh_interpreter
def test_iterators_of_another_list_are_refused(name, make):
    lines = run_case("""
        lst, other = %s, %s
        element = lst[0]
        outcome(lambda: lst.erase(other.begin()))
        outcome(lambda: lst.erase(lst.begin(), other.end()))
        outcome(lambda: lst.erase(other.begin(), lst.end()))
        outcome(lambda: lst.insert(other.begin(), element))
        outcome(lambda: lst.insert(other.end(), 2, element))
        outcome(lambda: lst.erase(lst.begin() + 2, lst.begin() + 1))
        print(len(lst), len(other))
        """ % (make, make))
    it = "std::vector< %s >::iterator" % {"ckbytelist": "unsigned char", "ckulonglist": "unsigned long",
                                          "ckattrlist": "CK_ATTRIBUTE_SMART"}[name]
    assert lines == [
        "raised TypeError: in method '%s_erase', argument 2 of type '%s'" % (name, it),
        "raised TypeError: in method '%s_erase', argument 3 of type '%s'" % (name, it),
        "raised TypeError: in method '%s_erase', argument 2 of type '%s'" % (name, it),
        "raised TypeError: in method '%s_insert', argument 2 of type '%s'" % (name, it),
        "raised TypeError: in method '%s_insert', argument 2 of type '%s'" % (name, it),
        "raised IndexError: index out of range",
        "4 4",
    ]


COUNT_OPERATIONS = [
    "L.{0}(COUNT)",
    "L.{0}(COUNT, ELEMENT)",
    "lst.resize(COUNT)",
    "lst.resize(COUNT, ELEMENT)",
    "lst.reserve(COUNT)",
    "lst.assign(COUNT, ELEMENT)",
    "lst.insert(lst.begin(), COUNT, ELEMENT)",
]
ELEMENTS = {"ckbytelist": "1", "ckulonglist": "1", "ckattrlist": "L.CK_ATTRIBUTE_SMART()"}


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("name", sorted(ELEMENTS))
@pytest.mark.parametrize("count", [
    ULONG_MAX, TOP_BIT,
    # Within a byte list's maximum size: the allocation itself fails. The
    # sanitizer's operator new ends the process instead of throwing, so this
    # one runs only without it.
    pytest.param(2**62 + 1, marks=pytest.mark.skipif(UNDER_ASAN, reason="ASan aborts on failed new")),
])
@pytest.mark.fresh_interpreter
def test_impossible_counts_are_refused(name, count):
    code = "element = %s\nlst = L.%s([element])\n" % (ELEMENTS[name], name)
    for op in COUNT_OPERATIONS:
        code += "outcome(lambda: %s)\n" % op.format(name).replace("COUNT", str(count)).replace("ELEMENT", "element")
    code += "print(len(lst))\n"
    lines = run_case(code)
    assert lines == ["raised MemoryError: "] * len(COUNT_OPERATIONS) + ["1"]


@pytest.mark.fresh_interpreter
def test_null_memory_is_neither_read_nor_written():
    lines = run_case("""
        outcome(lambda: ll.cdata(None))
        outcome(lambda: ll.cdata(None, 100))
        outcome(lambda: ll.memmove(None, "abc"))
        """)
    assert lines == [
        "returned None",
        "returned None",
        "raised ValueError: invalid null reference in method 'memmove', argument 1 of type 'void *'",
    ]


@pytest.mark.fresh_interpreter
def test_destroyed_list_is_refused():
    lines = run_case("""
        lst = L.ckbytelist(b"ab")
        it = lst.begin()
        ll.delete_ckbytelist(lst)
        outcome(lambda: len(lst))
        outcome(lambda: lst.append(1))
        outcome(lambda: it.value())
        outcome(lambda: ll.delete_ckbytelist(lst))
        """)
    assert lines == [
        "raised TypeError: in method 'ckbytelist___len__', argument 1 of type 'std::vector< unsigned char > const *'",
        "raised TypeError: in method 'ckbytelist_append', argument 1 of type 'std::vector< unsigned char > *'",
        "raised StopIteration: ",
        "returned None",
    ]


@pytest.mark.fresh_interpreter
def test_sequences_that_fail_when_read_are_refused():
    lines = run_case("""
        released = memoryview(b"ab")
        released.release()

        class BadLength:
            def __len__(self): raise RuntimeError("no length")
            def __getitem__(self, i): return 1

        class BadItem:
            def __len__(self): return 3
            def __getitem__(self, i): raise KeyError(i)

        for value in (released, BadLength(), BadItem()):
            outcome(lambda: L.ckbytelist(value))
            outcome(lambda: L.ckulonglist(value))
            outcome(lambda: L.CK_ATTRIBUTE_SMART().SetBin(0x11, value))
            outcome(lambda: L.CK_ATTRIBUTE_SMART().SetList(0x40000211, value))
        """)
    assert all(line.startswith("raised TypeError: ") for line in lines) and len(lines) == 12, lines
    assert lines[2] == ("raised TypeError: in method 'CK_ATTRIBUTE_SMART_SetBin', argument 3 of type "
                        "'std::vector< unsigned char > const &'")


@pytest.mark.fresh_interpreter
def test_object_named_like_a_pointer_object_is_refused():
    # Its type's name is what SWIG's own check compares; an object with a
    # dictionary is never read as a pointer object, on the flat functions and
    # on the proxy's fast paths alike.
    lines = run_case("""
        SwigPyObject = type("SwigPyObject", (), {})
        fake = SwigPyObject()
        fake.this = SwigPyObject()
        outcome(lambda: ll.ckbytelist_size(fake))
        outcome(lambda: L.ckbytelist.__bytes__(fake))
        outcome(lambda: ll.ckbytelist_size(SwigPyObject()))
    """)
    assert lines[0].startswith("raised TypeError: in method 'ckbytelist_size', argument 1")
    assert lines[1].startswith("raised TypeError")
    assert lines[2].startswith("raised TypeError: in method 'ckbytelist_size', argument 1")
