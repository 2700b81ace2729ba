"""The proxy classes' fast paths (the companion module _speedups): bytes(),
list() and iteration of the lists, bytes() of an attribute, and proxy
methods that call the flat function directly. Each gives what the
element-wise path through the flat functions gives, and refuses what it
refuses."""
import importlib.util
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest

from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll, _fast_paths, _speedups

from support.constants import ULONG_MAX, ulong_bytes
from support.cases import run_case
from support.outcomes import Steps
from support.processes import run_python

GENERATOR = pathlib.Path(__file__).resolve().parent.parent / "tools" / "gen_fast_paths.py"


MiB = 1 << 20
SIZES = [0, 1, 3, 255, 4097, MiB]


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n)) if n < 5000 else (bytes(range(256)) * (n // 256 + 1))[:n]


def element_wise(lst):
    """The list's elements read one at a time through the flat functions."""
    return [ll.__dict__[type(lst).__name__ + "___getitem__"](lst, i) for i in range(ll.__dict__[
        type(lst).__name__ + "_size"](lst))]


def swig_iteration(lst):
    """The list's elements through SWIG's own iterator."""
    it, out = lst.iterator(), []
    while True:
        try:
            out.append(it.next())
        except StopIteration:
            return out


@pytest.mark.parametrize("n", SIZES)
def test_byte_list_bytes_list_and_iteration(n):
    data = pattern(n)
    lst = L.ckbytelist(data)
    expected = element_wise(lst) if n < 5000 else list(data)
    assert bytes(lst) == data == bytes(expected)
    assert list(lst) == expected
    assert [x for x in lst] == expected
    if n < 5000:
        assert swig_iteration(lst) == expected
    assert bytes(lst) == data   # nothing changed


@pytest.mark.parametrize("n", SIZES[:-1] + [MiB // 8])
def test_ulong_list_list_and_iteration(n):
    values = [(i * 0x9E3779B97F4A7C15) & ULONG_MAX for i in range(n)]
    lst = L.ckulonglist(values)
    assert list(lst) == values
    assert [x for x in lst] == values
    if n < 5000:
        assert element_wise(lst) == values == swig_iteration(lst)


def attribute(kind, n):
    a = L.CK_ATTRIBUTE_SMART()
    if kind == "bin":
        a.SetBin(L.CKA_VALUE, pattern(n))
    elif kind == "num":
        a.SetNum(L.CKA_VALUE_LEN, n)
    elif kind == "bool":
        a.SetBool(L.CKA_TOKEN, bool(n))
    elif kind == "string":
        a.SetString(L.CKA_LABEL, "é" * n)
    elif kind == "reserve":
        a.Reserve(n)
    return a


ATTRIBUTES = [("bin", n) for n in SIZES] + [("num", 32), ("bool", 1), ("string", 3), ("reserve", 17), ("new", 0)]


@pytest.mark.parametrize("kind, n", ATTRIBUTES)
def test_attribute_value_as_bytes(kind, n):
    a = attribute(kind, n)
    assert bytes(a) == bytes(a.GetBin())
    assert len(bytes(a)) == a.GetLen()


def test_attribute_list_iteration_gives_owned_copies():
    t = L.ckattrlist()
    for kind, n in ATTRIBUTES[:5] + ATTRIBUTES[6:]:
        t.append(attribute(kind, n))
    copies = list(t)
    assert [(c.GetType(), bytes(c)) for c in copies] == [(t[i].GetType(), bytes(t[i].GetBin()))
                                                          for i in range(len(t))]
    assert [(c.GetType(), c.GetBin()) for c in swig_iteration(t)] == [(c.GetType(), c.GetBin()) for c in copies]
    assert all(c.thisown for c in copies)
    copies[0].SetNum(L.CKA_CLASS, 1)      # a copy: the list keeps its element
    assert t[0].GetType() == L.CKA_VALUE
    t.clear()
    assert copies[1].GetLen() == 1        # and the copies outlive the list's elements


def attribute_life(a):
    """What an attribute does over its life: read, written, raw memory
    around it, given to a list, disowned, deleted, used again."""
    life = Steps()
    life(lambda: repr((a.GetType(), bytes(a), a.thisown)))
    life(lambda: ll.cdata(a, 8))
    life(lambda: ll.cdata(a, 4096))
    life(lambda: ll.memmove(a, "\x03" + "\x00" * 6))   # 8 bytes with the terminating NUL: the type
    life(lambda: a.GetType())
    life(lambda: ll.memmove(a, "x" * 9))
    life(lambda: a.SetBin(a.GetType(), b"value"))
    life(lambda: len(L.ckattrlist([a, a])))
    life(lambda: setattr(a, "thisown", False))
    life(lambda: a.thisown)
    life(lambda: ll.delete_CK_ATTRIBUTE_SMART(a))
    life(lambda: a.thisown)
    life(lambda: a.GetType())
    life(lambda: bytes(a))
    life(lambda: L.ckattrlist().append(a))
    life(lambda: ll.delete_CK_ATTRIBUTE_SMART(a))
    return life


def owned(cls):
    """A new object of `cls` as the generated __init__ makes it: the object
    on the heap, owned by SWIG's pointer object (the class itself makes the
    boxes the module makes for a call without arguments)."""
    obj = cls.__new__(cls)
    cls.__init__.__wrapped__(obj)
    assert type(obj.this) is not type(cls().this)
    return obj


def filled(a, kind, n):
    b = attribute(kind, n)
    if kind != "new":
        a.SetBin(b.GetType(), b.GetBin())
    return a


@pytest.mark.parametrize("kind, n", [("bin", 3), ("num", 32), ("string", 2), ("new", 0)])
def test_boxed_attributes_live_as_owned_ones(kind, n):
    """An attribute made by the class or given by iteration holds its object
    inside its pointer object (a box); over its whole life it behaves as one
    on the heap that SWIG's pointer object owns."""
    [iterated] = list(L.ckattrlist([filled(L.CK_ATTRIBUTE_SMART(), kind, n)]))
    life = attribute_life(filled(owned(L.CK_ATTRIBUTE_SMART), kind, n))
    assert attribute_life(iterated) == life
    assert attribute_life(filled(L.CK_ATTRIBUTE_SMART(), kind, n)) == life


def list_life(cls, make, item):
    """What a list of `cls` made by make() does over its life: grown, read,
    seen through element views, shrunk, raw memory, disowned, deleted, used
    again."""
    life = Steps()
    lst = make()
    attrs = cls is L.ckattrlist

    life(lambda: repr((len(lst), lst.thisown, list(lst) == [])))
    for _ in range(3):
        life(lambda: lst.append(item))
    element = lst[1]
    life(lambda: len(list(lst)))
    life(lambda: bytes(element) if attrs else bytes(lst))
    life(lambda: ll.cdata(lst, 4096))
    life(lambda: [lst.append(item) for _ in range(100)] and None)
    life(lambda: bytes(element) if attrs else element)
    life(lambda: lst.resize(1))
    life(lambda: setattr(lst, "thisown", False))
    life(lambda: lst.thisown)
    life(lambda: ll.__dict__["delete_" + cls.__name__](lst))
    life(lambda: lst.thisown)
    life(lambda: len(lst))
    life(lambda: lst.append(item))
    life(lambda: list(lst))
    life(lambda: bytes(element) if attrs else None)
    life(lambda: ll.__dict__["delete_" + cls.__name__](lst))
    return life


@pytest.mark.parametrize("cls, item", [(L.ckbytelist, 7), (L.ckulonglist, 1 << 40),
                                       (L.ckattrlist, L.CK_ATTRIBUTE_SMART())])
def test_boxed_lists_live_as_owned_ones(cls, item):
    """A list the class makes without arguments is a box; it lives as one
    on the heap that SWIG's pointer object owns."""
    boxed = list_life(cls, cls, item)
    assert boxed == list_life(cls, lambda: owned(cls), item)
    assert boxed[-5][0] == "raised"     # len() of the deleted list


@pytest.mark.parametrize("make, extra", [
    ("L.ckbytelist(b'abc')", "1"), ("L.ckulonglist([10, 11, 12])", "1"), ("attrs(3)", "L.CK_ATTRIBUTE_SMART()"),
])
@pytest.mark.fresh_interpreter
def test_iteration_follows_the_list(make, extra):
    """Like SWIG's iterator: a position in the list, read again at every
    step, so growth is seen and a shrunk or destroyed list ends it."""
    lines = run_case("""
        lst = %s
        it = iter(lst); next(it)
        for _ in range(100): lst.append(%s)
        print(len(list(it)))
        it = iter(lst); next(it); next(it)
        lst.resize(1)
        print(list(it))
        it = iter(lst)
        L._LowLevel.delete_%s(lst)
        print(list(it))
        """ % (make, extra, make.split("(")[0].split(".")[-1] if "attrs" not in make else "ckattrlist"))
    assert lines == ["102", "[]", "[]"]


@pytest.mark.fresh_interpreter
def test_destroyed_and_stale_objects_are_refused():
    lines = run_case("""
        lst = L.ckbytelist(b"abc")
        L._LowLevel.delete_ckbytelist(lst)
        outcome(lambda: bytes(lst))
        outcome(lambda: iter(lst))
        t = attrs(2)
        view = t[1]
        outcome(lambda: bytes(view))
        for _ in range(100): t.append(L.CK_ATTRIBUTE_SMART())
        outcome(lambda: bytes(view))
        outcome(lambda: bytes(t[1]))
        outcome(lambda: L.ckbytelist.__bytes__(L.ckulonglist([1])))
        """)
    # A destroyed list is refused with TypeError, as by every method of its
    # own (len(lst): "in method 'ckbytelist___len__', argument 1 ..."), and a
    # stale view with ValueError and the same message.
    destroyed = "raised TypeError: in method 'ckbytelist_%s', argument 1 of type 'std::vector< unsigned char > *'"
    one = "returned %r" % ulong_bytes(1)
    assert lines == [destroyed % "__bytes__", destroyed % "__iter__", one,
                     "raised ValueError: in method 'CK_ATTRIBUTE_SMART___bytes__', argument 1 of type "
                     "'CK_ATTRIBUTE_SMART *'", one,
                     "raised TypeError: descriptor '__bytes__' for 'ckbytelist' objects doesn't apply to a "
                     "'ckulonglist' object"]


# --- proxy methods without the Python frame -------------------------------------

def fast_methods():
    for cls in vars(L).values():
        if isinstance(cls, type) and cls.__module__ == L.__name__:
            for name, value in vars(cls).items():
                if isinstance(value, _speedups.method):
                    yield cls, name, value


def test_every_forwarding_method_is_fast_and_keeps_its_signature():
    found = list(fast_methods())
    assert {c.__name__ for c, _, _ in found} >= {"CPKCS11Lib", "ckbytelist", "CK_ATTRIBUTE_SMART", "CK_SESSION_HANDLE"}
    for cls, name, fast in found:
        assert inspect.signature(fast) == inspect.signature(fast.__wrapped__), (cls, name)
        assert fast.__name__ == name
    left = [(c.__name__, n) for c in vars(L).values() if isinstance(c, type) and c.__module__ == L.__name__
            for n, v in vars(c).items() if inspect.isfunction(v) and n not in ("__repr__", "__init__")]
    assert left == [("_SwigNonDynamicMeta", "__setattr__"), ("SwigPyIterator", "__iter__")]


def installed(cls, name):
    """The _speedups.method behind a class attribute: the information
    calls' direct methods and 3.11's __init__ wrapper hold it as
    __wrapped__."""
    value = vars(cls)[name]
    while not isinstance(value, _speedups.method):
        value = value.__wrapped__
    return value


def generator():
    spec = importlib.util.spec_from_file_location("gen_fast_paths", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_method_of_the_table_is_installed():
    """Each row of the table made at build time is installed on its class,
    with the generated function it was read from as its fallback, and the
    table is the one the module's own source gives."""
    rows = _fast_paths.METHODS
    assert len({(c, n) for c, n, *_ in rows}) == len(rows)
    for cls_name, name, flat, make, count in rows:
        generated = installed(getattr(L, cls_name), name).__wrapped__
        assert inspect.isfunction(generated) and generated.__qualname__ == cls_name + "." + name
        params = inspect.signature(generated).parameters.values()
        assert count == (-1 if any(p.kind is p.VAR_POSITIONAL for p in params) else len(params))
        assert callable(getattr(ll, flat)) and (make is None or callable(getattr(ll, make)))
    source = pathlib.Path(L.__file__).read_text(encoding="utf-8")
    assert tuple(tuple(row) for row in generator().read_table(source)) == rows


@pytest.mark.fresh_interpreter
def test_import_compiles_nothing():
    """Importing the proxy module compiles no code of its own (the
    interpreter compiles the package's files where it has no cached
    bytecode; that is its import system's frame, not the package's)."""
    proc = run_python(textwrap.dedent("""
        import importlib.util, os, sys
        package = os.path.realpath(importlib.util.find_spec("pkcs11_lowlevel").submodule_search_locations[0])
        made = []
        def hook(event, args):
            if event == "compile":
                made.append((sys._getframe(1).f_code.co_filename, args[1]))
        sys.addaudithook(hook)
        from pkcs11_lowlevel import LowLevel
        made = [(os.path.basename(caller), name) for caller, name in made
                if os.path.dirname(os.path.realpath(caller)) == package]
        print(len(made), made[:1])
        """), fresh=True)
    assert (proc.returncode, proc.stdout.strip()) == (0, "0 []"), proc.stderr


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("row", [
    ("NoSuchClass", "size", "ckbytelist_size", None, 1),
    ("ckbytelist", "no_such_method", "ckbytelist_size", None, 1),
    ("ckbytelist", "size", "no_such_flat_function", None, 1),
    ("ckbytelist", "__init__", "ckbytelist_swiginit", "new_no_such_class", -1),
])
def test_a_table_from_another_build_stops_the_import(row):
    """A row the module does not have (a table left from another build)
    stops the import with its class and method named: nothing is left
    unchecked or half installed."""
    proc = run_python(textwrap.dedent("""
        import sys, types
        table = types.ModuleType("pkcs11_lowlevel._fast_paths")
        table.METHODS = (%r,)
        sys.modules[table.__name__] = table
        try:
            from pkcs11_lowlevel import LowLevel
        except ImportError as e:
            print("ImportError:", e)
        """ % (row,)), fresh=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ImportError: %s.%s: the fast-path table (_fast_paths.py) was not built from this "
                                  "module: " % row[:2]), proc.stdout


MADE_UP = """
class _SwigNonDynamicMeta(type):
    \"\"\"Meta class\"\"\"
    __setattr__ = _swig_setattr_nondynamic_class_variable(type.__setattr__)

class Thing(object):
    thisown = property(lambda x: x.this.own(), lambda x, v: x.this.own(v), doc="The membership flag")
    __repr__ = _swig_repr
    __slots__ = ("this", "__dict__", "__weakref__")

    def size(self):
        return _LowLevel.Thing_size(self)

    def incr(self, n=1):
        return _LowLevel.Thing_incr(self, n)

    def __getitem__(self, *args):
        return _LowLevel.Thing___getitem__(self, *args)

    def __iter__(self):
        return self.iterator()

    def __init__(self, a, *args):
        _LowLevel.Thing_swiginit(self, _LowLevel.new_Thing(a, *args))
    value = property(_LowLevel.Thing_value_get, _LowLevel.Thing_value_set)
    __swig_destroy__ = _LowLevel.delete_Thing

    @staticmethod
    def frompointer(t):
        return _LowLevel.Thing_frompointer(t)

class Abstract(object):
    def __init__(self, *args, **kwargs):
        raise AttributeError("No constructor defined - class is abstract")

    def __iter__(self):
        return self
"""
MADE_UP_ROWS = (("Thing", "size", "Thing_size", None, 1), ("Thing", "incr", "Thing_incr", None, 2),
                ("Thing", "__getitem__", "Thing___getitem__", None, -1),
                ("Thing", "__init__", "Thing_swiginit", "new_Thing", -1))


def generate(tmp_path, source):
    (tmp_path / "LowLevel.py").write_text(textwrap.dedent(source), encoding="utf-8")
    out = tmp_path / "_fast_paths.py"
    proc = subprocess.run([sys.executable, str(GENERATOR), str(tmp_path / "LowLevel.py"), str(out)],
                          capture_output=True, text=True, timeout=60)
    return proc, out


@pytest.mark.tooling
def test_generator_writes_the_forwarding_methods(tmp_path):
    proc, out = generate(tmp_path, MADE_UP)
    assert proc.returncode == 0, proc.stderr
    table = {}
    exec(out.read_text(encoding="utf-8"), table)
    assert table["METHODS"] == MADE_UP_ROWS


@pytest.mark.tooling
@pytest.mark.parametrize("method", [
    "def swap(self, a, b):\n    return _LowLevel.Thing_swap(self, b, a)",          # arguments reordered
    "def swap(self, a):\n    return _LowLevel.Thing_swap(self, a, 1)",             # one added
    "def swap(self, a):\n    return _LowLevel.Thing_swap(self, x=a)",              # by keyword
    "def swap(self, **kw):\n    return _LowLevel.Thing_swap(self, **kw)",
    "def swap(self, *, a):\n    return _LowLevel.Thing_swap(self, a)",
    "def swap(self, a, /):\n    return _LowLevel.Thing_swap(self, a)",
    "def swap(self):\n    self.n = 1\n    return _LowLevel.Thing_swap(self)",      # more than the call
    "@functools.cache\ndef swap(self):\n    return _LowLevel.Thing_swap(self)",
    "def swap(self):\n    return other.Thing_swap(self)",                            # not the flat module
    "def swap(self):\n    return _LowLevel.Thing_swap(self).value",
    "def __init__(self):\n    _LowLevel.Thing_swiginit(self, _LowLevel.new_Other())",  # another class's new_
    "def __init__(self):\n    _LowLevel.Thing_swiginit(other, _LowLevel.new_Thing())",
    "async def swap(self):\n    return _LowLevel.Thing_swap(self)",
    "swap = _LowLevel.Thing_swap",
    "flags = property(lambda self: 1)",
    "def __iter__(self):\n    return iter(self.items())",
])
def test_generator_refuses_a_form_it_does_not_know(tmp_path, method):
    """The build stops (status 1, nothing written) naming the line, class
    and name of every statement of an unknown form."""
    source = textwrap.dedent(MADE_UP) + textwrap.indent(method, "    ") + "\n"
    proc, out = generate(tmp_path, source)
    name = method.split("def ")[-1].split("(")[0] if "def " in method else method.split(" =")[0]
    line = len(textwrap.dedent(MADE_UP).splitlines()) + 1 + method.startswith("@")
    assert (proc.returncode, out.exists()) == (1, False)
    assert "LowLevel.py:%d: Abstract.%s: " % (line, name) in proc.stderr


HELD = L.ckbytelist(b"abc")


@pytest.mark.parametrize("call", [
    lambda: L.CPKCS11Lib().C_GetSlotList(True, L.ckulonglist()),            # nothing loaded: 400
    lambda: L.CPKCS11Lib().C_GetSlotList(tokenPresent=True, slotList=L.ckulonglist()),   # keywords
    lambda: L.CPKCS11Lib().C_GetSlotList(True),                              # too few
    lambda: L.CPKCS11Lib().C_GetSlotList(True, [1]),                         # wrong type
    lambda: L.CPKCS11Lib().Load(b"x"),
    lambda: L.CPKCS11Lib.C_Initialize(None),
    lambda: L.CPKCS11Lib.C_Initialize(),
    lambda: L.ckbytelist(2, 7).size(),                                       # overloaded constructor
    lambda: list(L.ckbytelist(2, 7)),
    lambda: L.ckbytelist("x"),
    lambda: HELD.begin().incr() is not None,                                  # default argument
    lambda: HELD.begin().incr(n=2) is not None,
    lambda: L.CK_ATTRIBUTE_SMART().SetBool(L.CKA_TOKEN, 1),
    lambda: L.CK_SESSION_HANDLE(5),
])
def test_fast_methods_behave_as_the_generated_ones(call):
    """The same call through the generated proxy functions (restored for
    the comparison) gives the same result or the same exception."""
    def outcome():
        try:
            return ("gave", call())
        except Exception as e:
            return ("raised", type(e), str(e))

    fast = outcome()
    saved = list(fast_methods())
    try:
        for cls, name, m in saved:
            type.__setattr__(cls, name, m.__wrapped__)
        slow = outcome()
    finally:
        for cls, name, m in saved:
            type.__setattr__(cls, name, m)
    assert fast == slow


RECORDS = (L.CK_INFO, L.CK_SLOT_INFO, L.CK_TOKEN_INFO, L.CK_SESSION_INFO, L.CK_MECHANISM_INFO)


def filled_records(softhsm):
    """Each information record, filled by SoftHSM2 through the proxy."""
    lib = L.CPKCS11Lib()
    assert lib.Load(softhsm.path) == L.CKR_OK
    slot = softhsm.token_slot()
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
    records = {cls: cls() for cls in RECORDS}
    assert lib.C_GetInfo(records[L.CK_INFO]) == L.CKR_OK
    assert lib.C_GetSlotInfo(slot, records[L.CK_SLOT_INFO]) == L.CKR_OK
    assert lib.C_GetTokenInfo(slot, records[L.CK_TOKEN_INFO]) == L.CKR_OK
    assert lib.C_GetSessionInfo(session, records[L.CK_SESSION_INFO]) == L.CKR_OK
    assert lib.C_GetMechanismInfo(slot, L.CKM_RSA_PKCS_KEY_PAIR_GEN, records[L.CK_MECHANISM_INFO]) == L.CKR_OK
    return lib, session, records


def test_record_numbers_read_as_the_generated_getters(softhsm):
    """The information records' number members are read natively: the
    generated getter's values, its errors for anything else, the property
    on the class and for writes."""
    lib, session, records = filled_records(softhsm)
    try:
        native = {(cls.__name__, name): field for cls in RECORDS for name, field in vars(cls).items()
                  if type(field).__name__ == "record_field"}
        assert {name for cls, name in native if cls == "CK_SESSION_INFO"} == {"slotID", "state", "flags",
                                                                               "ulDeviceError"}
        assert len(native) == 20
        assert records[L.CK_TOKEN_INFO].ulMaxPinLen >= records[L.CK_TOKEN_INFO].ulMinPinLen > 0
        assert records[L.CK_MECHANISM_INFO].ulMaxKeySize >= 2048
        for (cls_name, name), field in native.items():
            cls = getattr(L, cls_name)
            prop = field.__wrapped__
            assert getattr(cls, name) is prop and isinstance(prop, property)
            record = records[cls]
            assert getattr(record, name) == prop.fget(record)
            for other in (records[L.CK_INFO if cls is not L.CK_INFO else L.CK_SLOT_INFO], 5):
                with pytest.raises(TypeError) as fast:
                    field.__get__(other, cls)
                with pytest.raises(TypeError) as generated:
                    prop.__get__(other, cls)
                assert str(fast.value) == str(generated.value)
            assert field.__get__(None, cls) is prop
            with pytest.raises(AttributeError, match="has no setter"):
                setattr(record, name, 1)
        assert "state=" in repr(records[L.CK_SESSION_INFO])
        gone = L.CK_SESSION_INFO()
        ll.delete_CK_SESSION_INFO(gone)
        with pytest.raises(TypeError, match="CK_SESSION_INFO_state_get"):
            gone.state
    finally:
        lib.C_CloseSession(session)
        lib.Unload()
