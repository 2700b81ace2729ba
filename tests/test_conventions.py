"""How the flat functions take and check their arguments and give results."""
import re
import sys

import pytest

from support.constants import ULONG_MAX
from support.messages import message
from support.processes import run_python
from support.surface import constants as golden_constants


LIB_FUNCS_ONE_ARG = ["CPKCS11Lib_Unload", "CPKCS11Lib_C_Initialize", "CPKCS11Lib_C_Finalize"]


@pytest.mark.parametrize("func", LIB_FUNCS_ONE_ARG)
@pytest.mark.parametrize("obj", [None, 5, "lib", object()])
def test_object_argument_must_be_a_library(ll, func, obj):
    with pytest.raises(TypeError) as e:
        getattr(ll, func)(obj)
    assert str(e.value) == message(func, 1, "CPKCS11Lib *")


@pytest.mark.parametrize("func, args", [
    ("CPKCS11Lib_Load", (None, "/x")),
    ("CPKCS11Lib_Duplicate", (None, None)),
    ("CPKCS11Lib_C_CloseAllSessions", (None, 1)),
])
def test_object_argument_none_in_tuple_functions(ll, func, args):
    with pytest.raises(TypeError, match="^%s$" % re.escape(message(func, 1, "CPKCS11Lib *"))):
        getattr(ll, func)(*args)


@pytest.mark.parametrize("call, expected", [
    (lambda ll, lib: ll.CPKCS11Lib_Load(lib), "CPKCS11Lib_Load expected 2 arguments, got 1"),
    (lambda ll, lib: ll.CPKCS11Lib_Load(lib, "a", "b"), "CPKCS11Lib_Load expected 2 arguments, got 3"),
    (lambda ll, lib: ll.CPKCS11Lib_Duplicate(lib), "CPKCS11Lib_Duplicate expected 2 arguments, got 1"),
    (lambda ll, lib: ll.CPKCS11Lib_swiginit(lib), "swiginit expected 2 arguments, got 1"),
])
def test_argument_counts(ll, lib, call, expected):
    with pytest.raises(TypeError) as e:
        call(ll, lib)
    assert str(e.value) == expected


@pytest.mark.parametrize("path", [b"/usr/lib/x.so", 5, 1.5, ["a"], "\udcff"])
def test_text_argument_only_from_str(ll, lib, path, capfd):
    with pytest.raises(TypeError) as e:
        ll.CPKCS11Lib_Load(lib, path)
    assert str(e.value) == message("CPKCS11Lib_Load", 2, "char const *")
    assert capfd.readouterr().out == ""  # nothing was opened


@pytest.mark.parametrize("ref", [None, 5, "lib"])
def test_duplicate_needs_a_library(ll, lib, ref):
    with pytest.raises(TypeError) as e:
        ll.CPKCS11Lib_Duplicate(lib, ref)
    assert str(e.value) == message("CPKCS11Lib_Duplicate", 2, "CPKCS11Lib *")


@pytest.mark.parametrize("slot, error", [
    (-1, OverflowError),
    (ULONG_MAX + 1, OverflowError),
    (1.0, TypeError),
    ("1", TypeError),
    (None, TypeError),
])
def test_unsigned_long_arguments(ll, lib, slot, error):
    with pytest.raises(error) as e:
        ll.CPKCS11Lib_C_CloseAllSessions(lib, slot)
    assert type(e.value) is error
    assert str(e.value) == message("CPKCS11Lib_C_CloseAllSessions", 2, "unsigned long")


@pytest.mark.parametrize("slot", [True, 0, ULONG_MAX])
def test_unsigned_long_accepted(ll, lib, slot):
    assert ll.CPKCS11Lib_C_CloseAllSessions(lib, slot) == ll.CKR_CRYPTOKI_NOT_INITIALIZED


@pytest.mark.fresh_interpreter
def test_pointer_object_before_registration():
    # A fresh interpreter without the proxy module: plain pointer objects.
    result = run_python(
        "from pkcs11_lowlevel import _LowLevel as L\n"
        "o = L.new_CPKCS11Lib()\n"
        "print(repr(o))\n"
        "L.delete_CPKCS11Lib(o)\n")
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"<Swig Object of type 'CPKCS11Lib \*' at 0x[0-9a-f]+>\n", result.stdout)


def test_pointer_object_ownership_and_registry(ll):
    o = ll.new_CPKCS11Lib()
    assert o.own() is True
    o.disown()
    assert o.own() is False
    o.acquire()
    assert o.own(False) is True and o.own() is False
    o.acquire()
    assert ll.delete_CPKCS11Lib(o) is None
    assert o.own() is False
    assert ll.delete_CPKCS11Lib(None) is None
    capsule = sys.modules["swig_runtime_data4"].type_pointer_capsule
    assert type(capsule).__name__ == "PyCapsule"


def test_swiginit_appends_only_pointer_objects(ll):
    from pkcs11_lowlevel import LowLevel

    lib = LowLevel.CPKCS11Lib()
    with pytest.raises(TypeError, match="^Attempt to append a non SwigPyObject$"):
        ll.CPKCS11Lib_swiginit(lib, 5)
    extra = ll.new_CPKCS11Lib()
    assert ll.CPKCS11Lib_swiginit(lib, extra) is None
    assert lib.this.next() == extra


def test_module_surface(ll):
    constants = [n for n in dir(ll) if isinstance(getattr(ll, n), int)]
    assert len(constants) == len(golden_constants())
    assert ll.CKR_VENDOR_DEFINED == 0x80000000
    assert ll.CK_UNAVAILABLE_INFORMATION == ULONG_MAX
    assert not hasattr(ll, "CKF_MULTI_MESSAGE") and ll.CKF_MULTI_MESSGE == 0x20
