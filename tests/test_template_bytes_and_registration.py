"""Two ways raw Python use could reach freed memory or lose it:

- a nested template copied as raw bytes (`b.SetBin(CKA_WRAP_TEMPLATE,
  a.GetBin())`) holds the addresses of `a`'s inner values. Those bytes now
  keep the inner values alive themselves, so `a` may go; bytes that point at
  values nothing keeps (made by hand, or copied from a value no longer alive)
  never reach a provider: ValueError, through the proxy and the flat
  functions alike.
- `X_swigregister` records any class as the class of X, and owned X objects
  made as instances of it are still freed: by X's own destructor where the
  class names no `__swig_destroy__`, and where the function it names raises
  or leaves the object owned; a function that frees the object, or takes it
  (disowns it), is left to do so. A non-class raises TypeError and changes
  nothing.

Each case runs in a fresh interpreter: a regression would crash it, and the
sanitizer build sees every byte lost there."""
import os

import pytest

from support.processes import run_python

SOFTHSM_SESSION = """
import os
from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
from pkcs11_lowlevel.helpers import check, find_token, loaded, logged_in, mechanism, read_attributes, template
lib_cm = loaded(os.environ["TEST_PROVIDER"])
lib = lib_cm.__enter__()
session_cm = logged_in(lib, find_token(lib, os.environ["TEST_LABEL"]), os.environ["TEST_PIN"], rw=True)
session = session_cm.__enter__()

def generate(wrap_attr, flat=False):
    t = template({L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16})
    t.append(wrap_attr)
    key = L.CK_OBJECT_HANDLE()
    if flat:
        rv = ll.CPKCS11Lib_C_GenerateKey(lib, session, mechanism(L.CKM_AES_KEY_GEN), t, key)
    else:
        rv = lib.C_GenerateKey(session, mechanism(L.CKM_AES_KEY_GEN), t, key)
    return rv, key
"""


def run(softhsm, body):
    out = run_python(SOFTHSM_SESSION + body, env={"TEST_PROVIDER": softhsm.path, "TEST_PIN": softhsm.user_pin,
                                                    "TEST_LABEL": softhsm.label})
    assert out.returncode == 0 and out.stdout.strip().endswith("done"), out.stdout + out.stderr
    return out


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("flat", [False, True])
def test_template_bytes_outlive_the_attribute_they_came_from(softhsm, flat):
    run(softhsm, """
inner = {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_VALUE_LEN: 16, L.CKA_LABEL: "x" * 200}
a = template({L.CKA_WRAP_TEMPLATE: inner})[0]
b = L.CK_ATTRIBUTE_SMART()
b.SetBin(L.CKA_WRAP_TEMPLATE, a.GetBin())
del a
junk = [template({L.CKA_LABEL: "y" * 200}) for _ in range(100)]   # reuse what was freed, if anything was
rv, key = generate(b, flat=%r)
assert rv == 0, rv
assert read_attributes(lib, session, key, [L.CKA_WRAP_TEMPLATE])[L.CKA_WRAP_TEMPLATE] == inner
print("done")
""" % flat)


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize("attr_type", ["CKA_WRAP_TEMPLATE", "CKA_UNWRAP_TEMPLATE", "CKA_DERIVE_TEMPLATE"])
def test_template_bytes_that_nothing_keeps_never_reach_the_provider(softhsm, attr_type, flat):
    run(softhsm, """
import ctypes
forged = L.CK_ATTRIBUTE_SMART()
record = (3).to_bytes(8, "little") + (0x4141414141).to_bytes(ctypes.sizeof(ctypes.c_void_p), "little") + (16).to_bytes(8, "little")
forged.SetBin(L.{attr}, record)
try:
    generate(forged, flat={flat})
except ValueError as e:
    assert "no attribute keeps" in str(e), e
else:
    raise AssertionError("forged template bytes were passed on")
# nested one level down, at SetList time: the outer attribute stays as it was
outer = L.CK_ATTRIBUTE_SMART()
outer.SetBin(L.CKA_ID, b"kept")
try:
    outer.SetList(L.CKA_UNWRAP_TEMPLATE, [forged])
except ValueError:
    pass
else:
    raise AssertionError("forged inner template accepted")
assert (outer.GetType(), bytes(outer)) == (L.CKA_ID, b"kept")
# records that point at nothing stay usable: a receive buffer for the read
key = generate(template({{L.CKA_WRAP_TEMPLATE: {{L.CKA_TOKEN: False}}}})[0])[1]
shape = L.ckattrlist(1)
shape[0].SetType(L.CKA_WRAP_TEMPLATE)
shape[0].Reserve(len(record))
assert lib.C_GetAttributeValue(session, key, shape) == 0
assert lib.C_GetAttributeValue(session, key, shape) == 0
print("done")
""".format(attr=attr_type, flat=flat))


@pytest.mark.fresh_interpreter
def test_template_bytes_of_a_value_already_gone_are_refused(softhsm):
    run(softhsm, """
a = template({L.CKA_WRAP_TEMPLATE: {L.CKA_LABEL: "gone"}})[0]
raw = bytes(a)
del a
b = L.CK_ATTRIBUTE_SMART()
b.SetBin(L.CKA_WRAP_TEMPLATE, raw)
try:
    generate(b)
except ValueError:
    print("done")
""")


REGISTER = """
import gc, sys, weakref
from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(u.exc_type)
source = L.ckbytelist(b"xyz")
kept, seen = [], []

def refused(obj):
    try:
        ll.ckbytelist_size(obj)
    except TypeError:
        return True
    return False

def made_and_dropped(cls, count=1):
    # owned ckbytelist objects the module makes (slices), as instances of cls
    for _ in range(count):
        made = source[0:2]
        assert type(made) is cls and ll.ckbytelist_size(made) == 2 and made.this.own()
        del made
"""

REGISTER_CASES = {
    "no __swig_destroy__": """
class Plain:
    pass
assert ll.ckbytelist_swigregister(Plain) is None
made_and_dropped(Plain, 1000)
assert ll.CK_SESSION_HANDLE_swigregister(Plain) is None
handles = [L.CK_SESSION_HANDLE() for _ in range(100)]
del handles
assert not unraisable
""",
    "a subclass of the proxy class": """
class Sub(L.ckbytelist):
    pass
for cls in (L.ckbytelist, Sub, Sub, L.ckbytelist):
    assert ll.ckbytelist_swigregister(cls) is None
    made_and_dropped(cls, 100)
assert not unraisable
""",
    "a function that leaves the object owned": """
class Leaves:
    @staticmethod
    def __swig_destroy__(obj):
        kept.append(obj)
        seen.append(ll.ckbytelist_size(obj))
ll.ckbytelist_swigregister(Leaves)
made_and_dropped(Leaves, 3)
assert seen == [2, 2, 2] and not unraisable
assert all(not obj.own() and refused(obj) for obj in kept)
""",
    "a function that raises": """
class Raises:
    @staticmethod
    def __swig_destroy__(obj):
        kept.append(obj)
        raise RuntimeError("refused")
ll.ckbytelist_swigregister(Raises)
made_and_dropped(Raises, 3)
assert unraisable == [RuntimeError] * 3 and len(kept) == 3 and all(refused(obj) for obj in kept)
""",
    "another class's destructor": """
class Wrong:
    __swig_destroy__ = ll.delete_ckulonglist
ll.ckbytelist_swigregister(Wrong)
made_and_dropped(Wrong, 3)
assert unraisable == [TypeError] * 3
""",
    "a function that frees the object": """
class Frees:
    @staticmethod
    def __swig_destroy__(obj):
        kept.append(obj)
        ll.delete_ckbytelist(obj)
ll.ckbytelist_swigregister(Frees)
made_and_dropped(Frees, 3)
assert len(kept) == 3 and all(refused(obj) for obj in kept) and not unraisable
""",
    "a function that takes the object": """
class Takes:
    @staticmethod
    def __swig_destroy__(obj):
        obj.disown()
        kept.append(obj)
ll.ckbytelist_swigregister(Takes)
made_and_dropped(Takes, 3)
assert [ll.ckbytelist_size(obj) for obj in kept] == [2, 2, 2]
for obj in kept:
    ll.delete_ckbytelist(obj)
assert all(refused(obj) for obj in kept) and not unraisable
""",
    "a function that registers the class again": """
class Again:
    @staticmethod
    def __swig_destroy__(obj):
        ll.ckbytelist_swigregister(L.ckbytelist)
        kept.append(obj)
ll.ckbytelist_swigregister(Again)
made_and_dropped(Again, 1)
assert type(source[0:1]) is L.ckbytelist and refused(kept[0]) and not unraisable
""",
    "objects held inside their pointer object": """
class Sees:
    @staticmethod
    def __swig_destroy__(obj):
        kept.append(obj)
        for read in (ll.CK_SESSION_HANDLE_value, ll.ckbytelist_size, ll.CK_ATTRIBUTE_SMART_GetString):
            try:
                seen.append(read(obj))
            except TypeError:
                pass
for register in (ll.CK_SESSION_HANDLE_swigregister, ll.ckbytelist_swigregister,
                 ll.CK_ATTRIBUTE_SMART_swigregister):
    register(Sees)
h = L.CK_SESSION_HANDLE()
h.assign(7)
b = L.ckbytelist()
b.append(5)
a = L.CK_ATTRIBUTE_SMART()
a.SetString(L.CKA_LABEL, "x" * 100)
del h, b, a
assert seen == [7, 1, "x" * 100] and not unraisable
assert len(kept) == 3 and not any(obj.own() for obj in kept)
""",
    "registering again frees the record": """
refs = []
for n in range(50):
    cls = type("C%d" % n, (), {"__swig_destroy__": staticmethod(lambda obj: None)})
    refs.append((weakref.ref(cls), weakref.ref(cls.__swig_destroy__)))
    ll.ckbytelist_swigregister(cls)
    made_and_dropped(cls)
del cls
ll.ckbytelist_swigregister(L.ckbytelist)
gc.collect()
assert not [r for pair in refs for r in pair if r() is not None]
""",
    "a non-class": """
for bad in (5, None, "ckbytelist", L.ckbytelist.__init__, L.ckbytelist()):
    try:
        ll.ckbytelist_swigregister(bad)
    except TypeError as e:
        assert "swigregister" in str(e), e
    else:
        raise AssertionError("registered %r" % (bad,))
made_and_dropped(L.ckbytelist, 100)
""",
}


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("case", REGISTER_CASES)
def test_swigregister_records_the_class_and_frees_its_objects(case):
    out = run_python(REGISTER + REGISTER_CASES[case] + 'print("done")\n')
    assert out.returncode == 0 and out.stdout.strip().endswith("done"), out.stdout + out.stderr
    # SWIG's own report of an object it could not free
    assert "memory leak" not in out.stdout + out.stderr


@pytest.mark.threads
def test_template_bytes_copied_and_dropped_from_many_threads(softhsm, softhsm_slot):
    """Copies made, passed and dropped on several threads at once, while
    their originals go: every key gets the template it was given."""
    import threading

    from pkcs11_lowlevel import LowLevel as L
    from pkcs11_lowlevel.helpers import check, loaded, logged_in, mechanism, read_attributes, template

    failures = []
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as session:
        def work(n):
            try:
                for i in range(40):
                    inner = {L.CKA_LABEL: "t%d-%d" % (n, i), L.CKA_VALUE_LEN: 16}
                    original = template({L.CKA_WRAP_TEMPLATE: inner})[0]
                    copy = L.CK_ATTRIBUTE_SMART()
                    copy.SetBin(L.CKA_WRAP_TEMPLATE, original.GetBin())
                    del original
                    t = template({L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16})
                    t.append(copy)
                    del copy
                    key = L.CK_OBJECT_HANDLE()
                    check("C_GenerateKey", lib.C_GenerateKey(session, mechanism(L.CKM_AES_KEY_GEN), t, key))
                    del t
                    got = read_attributes(lib, session, key, [L.CKA_WRAP_TEMPLATE])[L.CKA_WRAP_TEMPLATE]
                    if got != inner:
                        failures.append((inner, got))
                    lib.C_DestroyObject(session, key)
            except Exception as e:     # noqa: BLE001 - reported below
                failures.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not failures, failures[:3]
