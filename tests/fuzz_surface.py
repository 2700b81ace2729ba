"""Whole-surface fuzz of `_LowLevel`: every flat function with hostile
arguments, wrong argument counts and objects used after their `delete_X`.

Each case runs in a child forked from this process, which has the module
imported and the fake provider loaded with a session open. The child builds
the case's arguments, makes the call, drops everything, collects garbage and
leaves with `os._exit`: 0 when the call returned, 10 when it raised an
ordinary Python exception. Everything else fails the case: a signal, any
other exit status (the sanitizer's own, an abort, a fatal interpreter error),
a SystemError (a result returned with an exception set, an error returned
without one), a hang, or a sanitizer report file written by the child.

Cases are generated deterministically. Every function gets its cases in the
same order of importance (the hostile kinds that have broken bindings
before come first, the wrong classes of every kind last, then two hostile
arguments at once), and the functions take turns, so that whatever the
budget of cases, every function has had its most telling cases before any
has more. The budget is a number of cases, not of seconds, so that a run
covers the same cases on any machine; shards split it between processes.

Run by tests/test_fuzz_surface.py; by hand:

    PKCS11_LOWLEVEL_PATH=build/dev PKCS11_TEST_PROVIDERS=build/dev/tests/providers \\
        .venv/bin/python tests/fuzz_surface.py [--cases N] [--shard K/N] [--only REGEX] [--seed N]
"""
import argparse
import array
import gc
import json
import os
import pathlib
import random
import re
import signal
import sys
import time
import weakref

HERE = pathlib.Path(__file__).parent
_build = os.environ.get("PKCS11_LOWLEVEL_PATH")
if _build:
    sys.path.insert(0, _build)
sys.path.insert(0, str(HERE))

from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll  # noqa: E402

RETURNED, RAISED, SYSTEM_ERROR, HARNESS_ERROR = 0, 10, 11, 12

# Proxy classes in table order; the iterator has no constructor of its own.
CLASSES = [
    "SwigPyIterator", "ckulonglist", "ckbytelist", "ckattrlist", "CK_SESSION_HANDLE", "CK_OBJECT_HANDLE",
    "CK_VERSION", "CK_INFO", "CK_SLOT_INFO", "CK_TOKEN_INFO", "CK_SESSION_INFO", "CK_DATE", "CK_MECHANISM",
    "CK_GCM_PARAMS", "CK_AES_CTR_PARAMS", "CK_RSA_PKCS_OAEP_PARAMS", "CK_RSA_PKCS_PSS_PARAMS",
    "CK_ECDH1_DERIVE_PARAMS", "CK_KEY_DERIVATION_STRING_DATA", "CK_EXTRACT_PARAMS", "CK_EDDSA_PARAMS",
    "CK_MECHANISM_INFO", "CPKCS11Lib", "CK_ATTRIBUTE_SMART",
]

# Declared C types (as the argument messages show them) of the wrapped classes.
CLASS_OF_TYPE = {
    "std::vector< unsigned char >": "ckbytelist",
    "std::vector< unsigned long >": "ckulonglist",
    "std::vector< CK_ATTRIBUTE_SMART >": "ckattrlist",
    "swig::SwigPyIterator": "SwigPyIterator",
    "unsigned long *": "CK_OBJECT_HANDLE",       # a holder converts into it
    "void *": "CK_SESSION_HANDLE",
}


def class_of(type_text):
    """The proxy class a declared type asks for, or None for plain values."""
    for prefix in ("object of ", "shell of "):
        if type_text.startswith(prefix):
            return type_text[len(prefix):]
    text = re.sub(r",std::allocator< [^<>]+ >", "", type_text)
    text = re.sub(r"\bconst\b", "", text).replace("&", "").strip()
    if text in CLASS_OF_TYPE:
        return CLASS_OF_TYPE[text]
    base = text.rstrip("* ").strip()
    if base in CLASS_OF_TYPE:
        return CLASS_OF_TYPE[base]
    if base.endswith("::iterator"):
        return "SwigPyIterator"
    if base in CLASSES:
        return base
    if base.endswith("::value_type") and "CK_ATTRIBUTE_SMART" in base:
        return "CK_ATTRIBUTE_SMART"
    return None


def family(name):
    """The class whose flat function `name` is, or '' for a free function."""
    for cls in sorted(CLASSES, key=len, reverse=True):
        if name.startswith(cls + "_") or name in ("new_" + cls, "delete_" + cls):
            return cls
    return ""


class Context:
    """What a child builds its arguments from: the loaded library object and
    open session inherited from the parent, and the case's own objects."""

    def __init__(self, state):
        self.lib = state["lib"]
        self.session = state["session"]
        self.keep = []          # objects a view or pointer must not outlive by accident
        self.args = []

    # -- objects of every class ------------------------------------------
    def make(self, cls):
        if cls == "SwigPyIterator":
            lst = L.ckbytelist(b"abc")
            self.keep.append(lst)
            return lst.begin()
        if cls == "ckbytelist":
            return L.ckbytelist(b"abcd")
        if cls == "ckulonglist":
            return L.ckulonglist([1, 2, 3])
        if cls == "ckattrlist":
            lst = L.ckattrlist()
            for i in range(2):
                a = L.CK_ATTRIBUTE_SMART()
                a.SetNum(L.CKA_CLASS, i)
                lst.append(a)
            return lst
        if cls == "CPKCS11Lib":
            lib = L.CPKCS11Lib()
            lib.Duplicate(self.lib)
            return lib
        if cls == "CK_ATTRIBUTE_SMART":
            a = L.CK_ATTRIBUTE_SMART()
            a.SetBin(L.CKA_VALUE, b"value")
            return a
        if cls == "CK_MECHANISM":
            m = L.CK_MECHANISM()
            m.mechanism = L.CKM_SHA256
            return m
        return getattr(L, cls)()

    def deleted(self, cls):
        obj = self.make(cls)
        getattr(ll, "delete_" + cls)(obj)
        return obj

    def deleted_raw(self, cls):
        obj = self.make(cls)
        raw = obj.this
        getattr(ll, "delete_" + cls)(obj)
        return raw

    def view(self, cls):
        """An object of `cls` that lives inside another object."""
        if cls == "CK_ATTRIBUTE_SMART":
            return self.make("ckattrlist")[1]
        if cls == "CK_VERSION":
            return L.CK_INFO().cryptokiVersion
        if cls in ("CK_SESSION_HANDLE", "CK_OBJECT_HANDLE", "CK_EXTRACT_PARAMS"):
            box = getattr(L, cls)()
            self.keep.append(box)
            return getattr(L, cls).frompointer(box.cast())
        if cls == "SwigPyIterator":
            return iter(self.make("ckbytelist"))
        return None

    def stale_view(self, cls):
        """A view whose container has been emptied or destroyed."""
        if cls == "CK_ATTRIBUTE_SMART":
            lst = self.make("ckattrlist")
            v = lst[1]
            lst.clear()
            return v
        if cls == "CK_VERSION":
            info = L.CK_INFO()
            v = info.cryptokiVersion
            ll.delete_CK_INFO(info)
            return v
        if cls in ("CK_SESSION_HANDLE", "CK_OBJECT_HANDLE", "CK_EXTRACT_PARAMS"):
            box = getattr(L, cls)()
            v = getattr(L, cls).frompointer(box.cast())
            getattr(ll, "delete_" + cls)(box)
            return v
        if cls == "SwigPyIterator":
            lst = self.make("ckbytelist")
            it = lst.begin() + 2
            ll.delete_ckbytelist(lst)
            return it
        return None

    def chained(self, cls):
        """A proxy of another class whose pointer chain also holds a `cls`."""
        other = "CK_DATE" if cls != "CK_DATE" else "CK_INFO"
        host = self.make(other)
        guest = self.make(cls)
        guest.thisown = False
        self.keep.append(guest)
        ll.CK_DATE_swiginit(host, guest.this)
        return host

    def chained_deleted(self, cls):
        host = self.make("CK_DATE" if cls != "CK_DATE" else "CK_INFO")
        guest = self.make(cls)
        ll.CK_DATE_swiginit(host, guest.this)
        getattr(ll, "delete_" + cls)(guest)
        return host

    def delete_others(self, me):
        for other in list(self.args):
            if other is me:
                continue
            name = type(other).__name__
            if name in CLASSES:
                getattr(ll, "delete_" + name)(other)


# -- hostile sequences and objects ----------------------------------------
class LyingLength:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1


class RaisingLength:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return 1


class RaisingItem:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise KeyError(i)


class DeletingItem:
    """Deletes every other wrapped argument of the call while it is read."""

    def __init__(self, ctx, element):
        self.ctx, self.element = ctx, element

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        self.ctx.delete_others(self)
        return self.element() if callable(self.element) else self.element


class ThisRaises:
    __slots__ = ()

    @property
    def this(self):
        raise RuntimeError("no this")


class ThisFresh:
    """Its `this` is a new pointer object on every read, referenced by nothing else."""
    __slots__ = ("cls",)

    def __init__(self, cls):
        self.cls = cls

    @property
    def this(self):
        return getattr(ll, "new_" + self.cls)()


class ThisSelf:
    __slots__ = ()

    @property
    def this(self):
        return self


class ThisInDict:
    def __init__(self, value):
        self.this = value


class Plain:
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


def _released():
    m = memoryview(b"abc")
    m.release()
    return m


def _dead_proxy(ctx, cls):
    obj = ctx.make(cls)
    p = weakref.proxy(obj)
    del obj
    gc.collect()
    return p


def _live_proxy(ctx, cls):
    obj = ctx.make(cls)
    ctx.keep.append(obj)
    return weakref.proxy(obj)


def _pointer_member(ctx, keep_list):
    g = L.CK_GCM_PARAMS()
    lst = L.ckbytelist(b"0123456789ab")
    g.pIv = lst
    if keep_list:
        ctx.keep.append(lst)
    return g.pIv


def _mechanism_parameter(ctx):
    m = L.CK_MECHANISM()
    m.pParameter = L.CK_GCM_PARAMS()        # the record is dropped at once
    return m.pParameter


def _counter_block():
    return L.CK_AES_CTR_PARAMS().cb          # the record is dropped at once


def _exhausted_iterator(ctx):
    it = iter(L.ckbytelist(b"a"))
    next(it)
    return it


def _cleared_list_iterator(ctx):
    lst = L.ckulonglist([1, 2, 3])
    ctx.keep.append(lst)
    it = lst.begin() + 1
    lst.clear()
    return it


def _allocator(ctx):
    return L.ckbytelist().get_allocator()


def _stale_attribute_list(ctx):
    return [ctx.stale_view("CK_ATTRIBUTE_SMART")]


def _deleted_attribute_list(ctx):
    return [ctx.deleted("CK_ATTRIBUTE_SMART")]


# name -> (tier, builder(ctx, right_class) -> value); a builder that returns
# NotImplemented does not apply where the declared type has no class.
NA = NotImplemented


def _right(fn):
    return lambda ctx, cls: NA if cls is None else fn(ctx, cls)


def _view_or_na(value):
    return NA if value is None else value


KINDS = {
    # tier 0: what broke bindings before
    "None": (0, lambda ctx, cls: None),
    "-1": (0, lambda ctx, cls: -1),
    "2**64": (0, lambda ctx, cls: 2**64),
    "str with NUL": (0, lambda ctx, cls: "label\0x"),
    "str 4096": (0, lambda ctx, cls: "x" * 4096),
    "released memoryview": (0, lambda ctx, cls: _released()),
    "len 2**62 sequence": (0, lambda ctx, cls: LyingLength(2**62)),
    "__getitem__ raises": (0, lambda ctx, cls: RaisingItem()),
    "__getitem__ deletes the other arguments (ints)": (0, lambda ctx, cls: DeletingItem(ctx, 1)),
    "__getitem__ deletes the other arguments (attributes)":
        (0, lambda ctx, cls: DeletingItem(ctx, L.CK_ATTRIBUTE_SMART)),
    "this raises": (0, lambda ctx, cls: ThisRaises()),
    "this is a fresh right object": (0, _right(lambda ctx, cls: ThisFresh(cls) if cls != "SwigPyIterator"
                                               else NA)),
    "this returns itself": (0, lambda ctx, cls: ThisSelf()),
    "deleted right object": (0, _right(lambda ctx, cls: ctx.deleted(cls))),
    "deleted right object, raw": (0, _right(lambda ctx, cls: ctx.deleted_raw(cls))),
    "right object, raw": (0, _right(lambda ctx, cls: ctx.make(cls).this)),
    "stale view of the right class": (0, _right(lambda ctx, cls: _view_or_na(ctx.stale_view(cls)))),
    "right object chained behind another": (0, _right(lambda ctx, cls: ctx.chained(cls))),
    "deleted right object chained behind another": (0, _right(lambda ctx, cls: ctx.chained_deleted(cls))),
    "list with a stale attribute view": (0, lambda ctx, cls: _stale_attribute_list(ctx)),
    "list with a deleted attribute": (0, lambda ctx, cls: _deleted_attribute_list(ctx)),
    # tier 1: other values and views
    "0": (1, lambda ctx, cls: 0),
    "2**63": (1, lambda ctx, cls: 2**63),
    "-2**63": (1, lambda ctx, cls: -2**63),
    "2**64-1": (1, lambda ctx, cls: 2**64 - 1),
    "10**30": (1, lambda ctx, cls: 10**30),
    "True": (1, lambda ctx, cls: True),
    "int subclass": (1, lambda ctx, cls: IntSub(3)),
    "1.5": (1, lambda ctx, cls: 1.5),
    "nan": (1, lambda ctx, cls: float("nan")),
    "''": (1, lambda ctx, cls: ""),
    "'abc'": (1, lambda ctx, cls: "abc"),
    "str subclass": (1, lambda ctx, cls: StrSub("abc")),
    "lone surrogate": (1, lambda ctx, cls: "a\udcffb"),
    "b'abc'": (1, lambda ctx, cls: b"abc"),
    "b''": (1, lambda ctx, cls: b""),
    "bytearray": (1, lambda ctx, cls: bytearray(b"abcd")),
    "memoryview": (1, lambda ctx, cls: memoryview(b"abcd")),
    "non-contiguous memoryview": (1, lambda ctx, cls: memoryview(bytearray(b"abcdefgh"))[::2]),
    "memoryview of format I": (1, lambda ctx, cls: memoryview(array.array("I", [1, 2]))),
    "read-only 2-d memoryview": (1, lambda ctx, cls: memoryview(b"abcdef").cast("B", (2, 3))),
    "[]": (1, lambda ctx, cls: []),
    "()": (1, lambda ctx, cls: ()),
    "[1, 2, 3]": (1, lambda ctx, cls: [1, 2, 3]),
    "[1, 'x']": (1, lambda ctx, cls: [1, "x"]),
    "[None]": (1, lambda ctx, cls: [None]),
    "[300]": (1, lambda ctx, cls: [300]),
    "[-1]": (1, lambda ctx, cls: [-1]),
    "range(16)": (1, lambda ctx, cls: range(16)),
    "[attribute]": (1, lambda ctx, cls: [ctx.make("CK_ATTRIBUTE_SMART")]),
    "len -1 sequence": (1, lambda ctx, cls: LyingLength(-1)),
    "len 2**63 sequence": (1, lambda ctx, cls: LyingLength(2**63)),
    "__len__ raises": (1, lambda ctx, cls: RaisingLength()),
    "generator": (1, lambda ctx, cls: (i for i in range(3))),
    "{}": (1, lambda ctx, cls: {}),
    "object()": (1, lambda ctx, cls: object()),
    "a class": (1, lambda ctx, cls: L.CK_INFO),
    "the module": (1, lambda ctx, cls: ll),
    "this is an int": (1, lambda ctx, cls: ThisInDict(5)),
    "this is a wrong pointer": (1, lambda ctx, cls: ThisInDict(ll.new_CK_DATE())),
    "this is a deleted raw pointer": (1, _right(lambda ctx, cls: ThisInDict(ctx.deleted_raw(cls)))),
    "this chain of objects": (1, lambda ctx, cls: ThisInDict(ThisInDict(ThisInDict(None)))),
    "this is a fresh wrong object": (1, lambda ctx, cls: ThisFresh("CK_DATE")),
    "instance without this": (1, lambda ctx, cls: Plain()),
    "proxy without this": (1, _right(lambda ctx, cls: getattr(L, cls).__new__(getattr(L, cls)))),
    "weakref proxy to the right object": (1, _right(lambda ctx, cls: _live_proxy(ctx, cls))),
    "dead weakref proxy": (1, _right(lambda ctx, cls: _dead_proxy(ctx, cls))),
    "fresh right object": (1, _right(lambda ctx, cls: ctx.make(cls))),
    "view of the right class": (1, _right(lambda ctx, cls: _view_or_na(ctx.view(cls)))),
    "attribute list element view": (1, lambda ctx, cls: ctx.view("CK_ATTRIBUTE_SMART")),
    "stale attribute list element view": (1, lambda ctx, cls: ctx.stale_view("CK_ATTRIBUTE_SMART")),
    "stale attribute view, raw": (1, lambda ctx, cls: ctx.stale_view("CK_ATTRIBUTE_SMART").this),
    "version member view": (1, lambda ctx, cls: ctx.view("CK_VERSION")),
    "version view of a deleted record": (1, lambda ctx, cls: ctx.stale_view("CK_VERSION")),
    "cast() of a dropped holder": (1, lambda ctx, cls: L.CK_SESSION_HANDLE().cast()),
    "frompointer box": (1, lambda ctx, cls: ctx.view("CK_OBJECT_HANDLE")),
    "frompointer box of a deleted holder": (1, lambda ctx, cls: ctx.stale_view("CK_OBJECT_HANDLE")),
    "pIv pointer, list dropped": (1, lambda ctx, cls: _pointer_member(ctx, False)),
    "pIv pointer, list alive": (1, lambda ctx, cls: _pointer_member(ctx, True)),
    "pParameter pointer, record dropped": (1, lambda ctx, cls: _mechanism_parameter(ctx)),
    "cb pointer, record dropped": (1, lambda ctx, cls: _counter_block()),
    "iterator": (1, lambda ctx, cls: ctx.make("SwigPyIterator")),
    "exhausted iterator": (1, lambda ctx, cls: _exhausted_iterator(ctx)),
    "iterator of a deleted list": (1, lambda ctx, cls: ctx.stale_view("SwigPyIterator")),
    "iterator of a cleared list": (1, lambda ctx, cls: _cleared_list_iterator(ctx)),
    "allocator": (1, lambda ctx, cls: _allocator(ctx)),
    "loaded library object": (1, lambda ctx, cls: ctx.lib),
    "unloaded library object": (1, lambda ctx, cls: L.CPKCS11Lib()),
}
for _cls in CLASSES:
    KINDS["%s object" % _cls] = (2, lambda ctx, cls, c=_cls: ctx.make(c))
    KINDS["%s object, raw" % _cls] = (2, lambda ctx, cls, c=_cls: ctx.make(c).this)
    KINDS["deleted %s" % _cls] = (2, lambda ctx, cls, c=_cls: ctx.deleted(c))

VALID = "valid"


# -- the functions' signatures ---------------------------------------------
class Sentinel:
    pass


# Functions whose forms no message of theirs lists.
FORMS = {
    "cdata": [["void *"], ["void *", "size_t"]],
    "SwigPyIterator___eq__": [["swig::SwigPyIterator *", "swig::SwigPyIterator const &"]],
    "SwigPyIterator___ne__": [["swig::SwigPyIterator *", "swig::SwigPyIterator const &"]],
    "SwigPyIterator___add__": [["swig::SwigPyIterator *", "ptrdiff_t"]],
    "SwigPyIterator___sub__": [["swig::SwigPyIterator *", "ptrdiff_t"],
                               ["swig::SwigPyIterator *", "swig::SwigPyIterator const &"]],
}
MESSAGE = re.compile(r"in method '(\w+)', argument (\d+) of type '(.*)'$", re.S)


def _message(e):
    """The text of an exception, through a SystemError's cause."""
    while isinstance(e, SystemError) and e.__cause__ is not None:
        e = e.__cause__
    return str(e)


def _arity(function):
    """(min, max) argument counts of a tuple function, from its own message."""
    try:
        function(*range(12))
    except BaseException as e:  # noqa: B902 - any failure carries the message
        m = re.search(r"expected (at most |at least )?(\d+) arguments", _message(e))
        if m:
            return int(m.group(2)), m.group(1) == "at most "
    return None, False


def _prototypes(function):
    """Parameter type lists of an overloaded function, from its overload message."""
    text = ""
    for count in range(4):
        try:
            function(*[Sentinel()] * count)
        except BaseException as e:  # noqa: B902
            text = _message(e)
            if "Possible C/C++ prototypes" in text:
                break
    result = []
    for line in text.splitlines():
        m = re.match(r"\s+[^()]*\((.*)\)( const)?$", line)
        if not m:
            continue
        params, depth, current = [], 0, ""
        for ch in m.group(1):
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            if ch == "," and depth == 0:
                params.append(current.strip())
                current = ""
            else:
                current += ch
        if current.strip():
            params.append(current.strip())
        result.append(params)
    return result


def valid_value(ctx, type_text, args):
    """A value the declared type accepts, for the arguments around the hostile one."""
    t = type_text
    if t == "CPKCS11Lib *":
        return ctx.lib
    if t.startswith("CK_SESSION_HANDLE") and "*" not in t:
        return ctx.session
    if t == "void *" or t == "unsigned long *":
        return L.CK_OBJECT_HANDLE()
    if t in ("unsigned long", "size_t", "ptrdiff_t", "long") or t.endswith(("size_type", "difference_type")):
        return 1
    if t == "unsigned char":
        return 1
    if t == "bool":
        return True
    if t == "char const *":
        return "1234"
    if t == "void const *":
        return "abc"
    if t == "SWIGPY_SLICEOBJECT *":
        return slice(0, 1)
    if t == "PyObject *":
        return L.ckbytelist(b"ab")
    if t.endswith("::iterator") or "SwigPyIterator" in t:
        # An iterator of the list (or a copy of the iterator) the call is about.
        try:
            return args[0].begin() if t.endswith("::iterator") else args[0].copy()
        except Exception:
            return ctx.make("SwigPyIterator")
    if "value_type" in t:
        if "CK_ATTRIBUTE_SMART" in t:
            return ctx.make("CK_ATTRIBUTE_SMART")
        return 1
    cls = class_of(t)
    if cls:
        return ctx.make(cls)
    return None


def _special_value(name):
    """Valid values for arguments whose conversions are hand-written."""
    if name.endswith("_pParameter_set"):
        return lambda ctx, args: L.CK_GCM_PARAMS()
    if name.endswith("_cb_set"):
        return lambda ctx, args: L.ckbytelist(bytes(16))
    if re.search(r"_p[A-Z]\w*_set$", name):
        return lambda ctx, args: L.ckbytelist(b"abcd")
    if name.endswith("_swiginit"):
        return lambda ctx, args: getattr(ll, "new_" + family(name))() if family(name) != "SwigPyIterator" \
            else ll.new_CK_DATE()
    return None




def discover(state):
    """{name: {"convention", "arities": {count: [type texts]}}}: each
    function's argument counts and the declared type of each argument, read
    from the messages the module raises for arguments it refuses."""
    ctx = Context(state)
    table = {}
    for line in (HERE / "surface" / "functions.txt").read_text().splitlines():
        name, convention = line.split()
        function = getattr(ll, name)
        cls = family(name)
        entry = {"convention": convention, "forms": []}
        table[name] = entry
        if convention == "noargs":
            entry["forms"].append([])
            continue
        if convention == "single":
            if name.endswith("_swigregister"):
                entry["forms"].append(["class %s" % cls])
                continue
            try:
                function(Sentinel())
            except BaseException as e:  # noqa: B902
                m = MESSAGE.match(_message(e))
                entry["forms"].append([m.group(3) if m else "object of %s" % cls])
            else:
                entry["forms"].append(["object of %s" % cls])
            continue
        if name in FORMS:
            entry["forms"] = FORMS[name]
            continue
        if name.endswith("_swiginit"):
            entry["forms"].append(["shell of %s" % (cls if cls != "SwigPyIterator" else "CK_DATE"), "special"])
            continue
        count, overloaded = _arity(function)
        if overloaded or count is None:
            for params in _prototypes(function):
                own = [] if name.startswith("new_") or not cls else ["%s *" % cls]
                if cls in ("ckbytelist", "ckulonglist", "ckattrlist") and own:
                    own = ["std::vector< %s > *" % {"ckbytelist": "unsigned char", "ckulonglist": "unsigned long",
                                                     "ckattrlist": "CK_ATTRIBUTE_SMART"}[cls]]
                if cls == "SwigPyIterator":
                    own = ["swig::SwigPyIterator *"]
                entry["forms"].append(own + params)
            if not entry["forms"]:
                entry["forms"].append(["unknown"] * (count or 1))
            continue
        special = _special_value(name)
        types = []
        for position in range(count):
            args = [valid_value(ctx, t, []) for t in types]
            args += [Sentinel()] * (count - position)
            try:
                function(*args)
            except BaseException as e:  # noqa: B902
                m = MESSAGE.match(_message(e))
                if m and int(m.group(2)) == position + 1:
                    types.append(m.group(3))
                    continue
            types.append("special" if special else "object")
        entry["forms"].append(types)
    return table


def _value_for(ctx, name, type_text, args):
    if type_text == "special":
        return _special_value(name)(ctx, args)
    if type_text.startswith("shell of "):
        cls = getattr(L, type_text[9:])
        return cls.__new__(cls)
    if type_text.startswith("class "):
        return getattr(L, type_text[6:])
    if type_text.startswith("object of "):
        return ctx.make(type_text[10:])
    if type_text in ("object", "unknown"):
        return ctx.make(family(name)) if family(name) else None
    return valid_value(ctx, type_text, args)


# -- cases -------------------------------------------------------------------
def cases(table, seed):
    """Cases in the order they run: (name, form, count, {position: kind}).
    `form` indexes the function's forms (lists of declared types); positions
    not named get values valid for that form, positions past it None."""
    per_function = {}
    for name, entry in table.items():
        rng = random.Random("%s:%s" % (seed, name))
        forms = entry["forms"]
        longest = max(range(len(forms)), key=lambda i: len(forms[i]))
        arity = len(forms[longest])
        tiers = {0: [], 1: [], 2: [], 3: [], 4: []}
        for index, form in enumerate(forms):
            tiers[0].append((name, index, len(form), {}))
            for position, declared in enumerate(form):
                cls = class_of(declared)
                for kind, (tier, _) in KINDS.items():
                    if cls is None and kind in _NEEDS_CLASS:
                        continue
                    tiers[tier].append((name, index, len(form), {position: kind}))
        # Counts no form takes: one short of the shortest form, none at all,
        # one more than the longest; valid values first, hostile ones later.
        taken = {len(f) for f in forms}
        for count in sorted({0, max(min(taken) - 1, 0), arity + 1} - taken):
            tiers[1].append((name, longest, count, {}))
            if count:
                for kind, (tier, _) in KINDS.items():
                    if tier == 0 and kind not in _NEEDS_CLASS:
                        tiers[3].append((name, longest, count, {count - 1: kind}))
        # Two hostile arguments: the first (the object of a method) and another.
        if arity >= 2:
            first = [k for k, (t, _) in KINDS.items() if t == 0]
            for position in range(1, arity):
                for kind in first:
                    tiers[4].append((name, longest, arity, {0: rng.choice(first), position: kind}))
        ordered = []
        for tier in sorted(tiers):
            batch = tiers[tier]
            if tier:
                rng.shuffle(batch)
            ordered.extend(batch)
        per_function[name] = ordered
    # Functions take turns, in table order.
    queues = list(per_function.values())
    index = 0
    while queues:
        remaining = []
        for q in queues:
            if index < len(q):
                yield q[index]
                remaining.append(q)
        queues = remaining
        index += 1


_NEEDS_CLASS = {k for k in KINDS if k in (
    "this is a fresh right object", "deleted right object", "deleted right object, raw", "right object, raw",
    "stale view of the right class", "right object chained behind another",
    "deleted right object chained behind another", "this is a deleted raw pointer", "proxy without this",
    "weakref proxy to the right object", "dead weakref proxy", "fresh right object", "view of the right class")}


def describe(case, table):
    name, index, count, hostile = case
    form = table[name]["forms"][index]
    parts = []
    for position in range(count):
        if position in hostile:
            parts.append("<%s>" % hostile[position])
        elif position < len(form):
            parts.append(form[position])
        else:
            parts.append("1")
    return "%s(%s)" % (name, ", ".join(parts))


# -- running one case in a child ---------------------------------------------
def _build_args(ctx, table, case):
    name, index, count, hostile = case
    form = table[name]["forms"][index]
    args = []
    for position in range(count):
        declared = form[position] if position < len(form) else None
        if position in hostile:
            try:
                value = KINDS[hostile[position]][1](ctx, class_of(declared) if declared else None)
            except Exception:
                # The module may refuse a step of the hostile set-up (a view
                # that cannot be deleted): the case then passes None there.
                value = None
            if value is NA:
                value = None
        elif declared is None:
            value = 1
        else:
            value = _value_for(ctx, name, declared, args)
        args.append(value)
    return args


def _child(state, table, case, out_fd, timeout):
    code = HARNESS_ERROR
    try:
        os.dup2(out_fd, 1)
        os.dup2(out_fd, 2)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.setitimer(signal.ITIMER_REAL, timeout)
        ctx = Context(state)
        args = _build_args(ctx, table, case)
        ctx.args = args
        function = getattr(ll, case[0])
        try:
            result = function(*args)
            code = RETURNED
        except SystemError as e:
            os.write(2, ("SystemError: %s\n" % e).encode("utf-8", "replace"))
            code = SYSTEM_ERROR
        except BaseException as e:  # noqa: B902 - any other exception is a proper refusal
            if "returned a result with an exception set" in str(e) or "without setting an exception" in str(e):
                os.write(2, ("%s: %s\n" % (type(e).__name__, e)).encode("utf-8", "replace"))
                code = SYSTEM_ERROR
            else:
                code = RAISED
            result = None
        # Aftermath: what the program would do next with these objects.
        try:
            repr(result)
            for a in args:
                repr(a)
        except Exception:
            pass
        del result, args
        ctx.args = []
        ctx.keep = []
        gc.collect()
    except BaseException as e:  # noqa: B902
        try:
            os.write(2, ("harness: %s: %s\n" % (type(e).__name__, e)).encode("utf-8", "replace"))
        except Exception:
            pass
        code = HARNESS_ERROR
    finally:
        os._exit(code)


def _report_prefix():
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        m = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(var, ""))
        if m:
            return m.group(1)
    return None


def _sanitizer_lines(text):
    keep = [ln for ln in text.splitlines() if "ERROR: AddressSanitizer" in ln or "runtime error:" in ln
            or "ERROR: LeakSanitizer" in ln or ln.lstrip().startswith("#0 ") or ln.lstrip().startswith("#1 ")]
    return keep[:6] or text.splitlines()[:6]


def run_case(state, table, case, timeout, prefix):
    """(outcome, detail): outcome None when the case passed."""
    read_fd, write_fd = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        _child(state, table, case, write_fd, timeout)
    os.close(write_fd)
    chunks, size = [], 0
    while True:
        chunk = os.read(read_fd, 65536)
        if not chunk:
            break
        if size < 1 << 16:
            chunks.append(chunk)
        size += len(chunk)
    os.close(read_fd)
    _, status = os.waitpid(pid, 0)
    output = b"".join(chunks).decode("utf-8", "replace")
    outcome = None
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        outcome = "hung (no end after %ss)" % timeout if sig == signal.SIGALRM else \
            "killed by %s" % signal.Signals(sig).name
    else:
        code = os.WEXITSTATUS(status)
        if code == SYSTEM_ERROR:
            outcome = "SystemError"
        elif code == HARNESS_ERROR:
            outcome = "harness error"
        elif code not in (RETURNED, RAISED):
            outcome = "exit status %d" % code
    if prefix:
        report = "%s.%d" % (prefix, pid)
        if os.path.exists(report):
            text = pathlib.Path(report).read_text(errors="replace")
            outcome = (outcome + ", " if outcome else "") + "sanitizer report %s" % report
            output = "\n".join(_sanitizer_lines(text)) + ("\n" + output if output else "")
    if outcome is None:
        return None, None
    tail = [ln for ln in output.splitlines() if ln.strip()][-8:]
    return outcome, "\n".join(tail)


def parent_state(fake_path):
    from fake import FakeProvider
    fake = FakeProvider(fake_path)
    fake.reset()
    lib = L.CPKCS11Lib()
    rv = lib.Load(fake_path)
    if rv != 0:
        raise RuntimeError("the fake provider did not load: %d" % rv)
    session = L.CK_SESSION_HANDLE()
    rv = lib.C_OpenSession(1, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session)
    if rv != 0:
        raise RuntimeError("no session on the fake provider: %d" % rv)
    return {"lib": lib, "session": session, "fake": fake}


def discover_in_child(state, timeout=120):
    """Discovery runs in a child too: a signature probe that crashes the
    module must not take the fuzz down with it."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        code = 1
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            data = json.dumps(discover(state)).encode()
            with os.fdopen(write_fd, "wb") as f:
                f.write(data)
            code = 0
        finally:
            os._exit(code)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError("discovering the signatures failed (wait status %d)" % status)
    return json.loads(data)


def chosen_cases(planned, table, budget=None, shard=(0, 1)):
    """The first `budget` planned cases (all of them for None), and of those
    the cases of shard `shard` = (index, count): the functions are dealt to
    the shards in table order, so each shard runs every case of the budget
    that falls to its functions."""
    index, count = shard
    mine = {name for i, name in enumerate(table) if i % count == index}
    chosen = planned if budget is None else planned[:budget]
    return [case for case in chosen if case[0] in mine], mine


def fuzz(seconds=None, seed=0, only=None, max_groups=40, timeout=None, log=None, budget=None, shard=(0, 1)):
    """Runs the first `budget` cases (of one shard), or cases until `seconds`
    are up. Failures are grouped by the hostile kinds of the case and the
    outcome (one fault tends to fail the same kind of argument in every
    function), each group with its first cases."""
    fake_path = str(pathlib.Path(os.environ["PKCS11_TEST_PROVIDERS"]) / "libfake_provider.so")
    state = parent_state(fake_path)
    prefix = _report_prefix()
    if timeout is None:
        timeout = 20 if "libasan" in os.environ.get("LD_PRELOAD", "") else 10
    table = discover_in_child(state)
    if only:
        table = {k: v for k, v in table.items() if re.search(only, k)}
    planned, functions = chosen_cases(list(cases(table, seed)), table, budget, shard)
    # Children collect garbage; what the parent holds is not theirs to walk.
    gc.collect()
    gc.freeze()
    start = time.monotonic()
    ran, failed, groups, covered = 0, 0, {}, set()
    for case in planned:
        if seconds is not None and time.monotonic() - start > seconds:
            break
        outcome, detail = run_case(state, table, case, timeout, prefix)
        ran += 1
        covered.add(case[0])
        if not outcome:
            continue
        failed += 1
        if log:
            print("FAIL %s: %s" % (describe(case, table), outcome), file=log, flush=True)
        key = (tuple(sorted(case[3].values())), re.sub(r" report .*", " report", outcome))
        group = groups.setdefault(key, {"kinds": list(key[0]), "outcome": key[1], "count": 0, "cases": []})
        group["count"] += 1
        if len(group["cases"]) < 3:
            group["cases"].append({"case": describe(case, table), "outcome": outcome, "detail": detail})
    ordered = list(groups.values())
    return {"ran": ran, "failed": failed, "seconds": round(time.monotonic() - start, 1),
            "planned": len(planned), "functions": len(functions), "covered": len(covered),
            "groups": ordered[:max_groups], "group_count": len(ordered)}


def format_summary(summary):
    lines = ["%(ran)d of %(planned)d cases over %(covered)d of %(functions)d functions in %(seconds)ss: "
             "%(failed)d failed, in %(group_count)d groups (hostile kinds, outcome)" % summary]
    for g in summary["groups"]:
        lines.append("- %s -> %s: %d cases, first:" % (" + ".join(g["kinds"]) or "valid arguments",
                                                     g["outcome"], g["count"]))
        for c in g["cases"]:
            lines.append("    %s -> %s" % (c["case"], c["outcome"]))
            for detail in (c["detail"] or "").splitlines()[-3:]:
                lines.append("        | %s" % detail[:200])
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, help="run the first CASES cases of the fixed order (default: all)")
    parser.add_argument("--shard", default="0/1", help="K/N: only the cases of the K-th of N sets of functions")
    parser.add_argument("--seconds", type=float, help="stop after this long, whatever is left")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--only", help="regular expression on function names")
    parser.add_argument("--max-groups", type=int, default=40)
    parser.add_argument("--json", help="write the summary to this file")
    parser.add_argument("--list", action="store_true", help="print the cases instead of running them")
    options = parser.parse_args()
    if options.list:
        fake_path = str(pathlib.Path(os.environ["PKCS11_TEST_PROVIDERS"]) / "libfake_provider.so")
        table = discover_in_child(parent_state(fake_path))
        if options.only:
            table = {k: v for k, v in table.items() if re.search(options.only, k)}
        shard = tuple(int(n) for n in options.shard.split("/"))
        for case in chosen_cases(list(cases(table, options.seed)), table, options.cases, shard)[0]:
            print(describe(case, table))
        return 0
    shard = tuple(int(n) for n in options.shard.split("/"))
    summary = fuzz(options.seconds, options.seed, options.only, options.max_groups, log=sys.stderr,
                   budget=options.cases, shard=shard)
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps(summary, indent=1))
    print(format_summary(summary))
    return 1 if summary["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
