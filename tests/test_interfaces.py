"""PKCS#11 3.x interfaces and loading with a parameter string: which
interface a Load uses for the 3.x functions (chosen on first use, or by
UseInterface), the methods that ask the provider for its interfaces, and
LoadWithReserved with the string passed in every C_Initialize made for the
Load, on both library classes; on the fake provider, NSS's soft token
loaded directly, OpenSC's module, SoftHSM2 and p11-kit-proxy.

The calls through the interface in use (the core's Forward3) are driven by
tests/core/interface_check, which prints what each call answered and how
many calls reached the fake. NSS's soft token runs in child processes: a
library it shares with p11-kit-proxy's tests in one process would be
finalised under them, and strings it cannot parse crash it."""
import hashlib
import json
import os
import pathlib
import subprocess
import textwrap

import pytest

from fake import INTERFACES, VENDOR_INTERFACE
from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import helpers as H
from pkcs11_lowlevel.providers import MULTIARCH
from support import interfaces as I
from support import nss
from support.nss import nss_softokn  # noqa: F401 (a fixture)
from support.processes import provider_library, run_python

CLASSES = ["CPKCS11Lib", "ConcurrentCPKCS11Lib"]
FORK_SAFE = 0x1
NOT_SUPPORTED = L.CKR_FUNCTION_NOT_SUPPORTED
OPENSC = "/usr/lib/%s/opensc-pkcs11.so" % MULTIARCH
NSS_VENDOR = [("Vendor NSS Module Interface", (1, 0), FORK_SAFE), ("Vendor NSS FIPS Interface", (1, 0), FORK_SAFE)]
# What each release measured lists, newest first (Debian 12's, Debian sid's).
NSS_INTERFACES = {
    (3, 87): [("PKCS 11", (3, 0), FORK_SAFE), ("PKCS 11", (2, 40), FORK_SAFE)] + NSS_VENDOR,
    (3, 132): [("PKCS 11", (3, 2), FORK_SAFE), ("PKCS 11", (3, 0), FORK_SAFE), ("PKCS 11", (2, 40), FORK_SAFE)] +
    NSS_VENDOR + [("Vendor NSS KEM Interface", (1, 0), FORK_SAFE)],
}
OPENSC_INTERFACES = {
    (0, 23): [("PKCS 11", (3, 0), 0), ("PKCS 11", (2, 20), 0)],
    (0, 27): [("PKCS 11", (3, 2), 0), ("PKCS 11", (3, 0), 0), ("PKCS 11", (2, 20), 0)],
}


def measured(table, version):
    """The list of the newest release in `table` up to `version`."""
    known = [v for v in table if v <= version]
    assert known, "no release up to %d.%d measured" % version
    return table[max(known)]


@pytest.fixture(params=CLASSES)
def cls(request):
    return getattr(L, request.param)


@pytest.fixture
def loaded_fake(cls, fake):
    lib = cls()
    assert lib.Load(fake.path) == L.CKR_OK
    yield lib
    lib.Unload()


def described(found):
    return [(i.pInterfaceName, i.version, i.flags) for i in found]


# --- the interface a Load uses, and the calls through it -----------------------

@pytest.fixture(scope="module")
def interface_check():
    providers = os.environ.get("PKCS11_TEST_PROVIDERS")
    if not providers:
        pytest.skip("PKCS11_TEST_PROVIDERS is not set (build with -DPKCS11_LOWLEVEL_BUILD_TESTS=ON)")
    path = pathlib.Path(providers).parent / "core" / "interface_check"
    if not path.exists():
        pytest.fail("interface_check is missing at %s; rebuild the tests" % path)

    def run(provider, *steps):
        proc = subprocess.run([str(path), provider, *steps], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and "Sanitizer" not in proc.stderr, proc.stdout + proc.stderr
        return proc.stdout.splitlines()
    return run


def calls(rv_cancel, n_cancel, rv_encapsulate, n_encapsulate):
    return ["C_SessionCancel 0x%x %s" % (rv_cancel, n_cancel), "C_EncapsulateKey 0x%x %s" % (rv_encapsulate,
                                                                                           n_encapsulate)]


# Steps, then the lines after "load 0x0": the interface chosen, what a 3.0
# entry and a 3.2 entry answer and how many calls reached the fake.
FAKE_CHOICES = [
    ([], ["interface 3.2 0x0"] + calls(0, 1, 0, 1)),
    (["offer=3.0"], ["interface 3.0 0x1"] + calls(0, 1, NOT_SUPPORTED, 0)),
    (["offer=vendor,3.0,2.40"], ["interface 3.0 0x1"] + calls(0, 1, NOT_SUPPORTED, 0)),
    (["offer=2.40"], ["interface none"] + calls(NOT_SUPPORTED, 0, NOT_SUPPORTED, 0)),
    (["offer="], ["interface none"] + calls(NOT_SUPPORTED, 0, NOT_SUPPORTED, 0)),
    # A 2.x list claiming 3.2 that ends where readable memory does: only
    # what C_GetInterface hands out is read as a 3.x list.
    (["claim=3.2", "offer="], ["interface none"] + calls(NOT_SUPPORTED, 0, NOT_SUPPORTED, 0)),
    # UseInterface: 3.0 leaves the 3.2 entries out, 2.40 every 3.x one; a
    # version the provider lacks changes nothing.
    (["call", "use=3.0", "call", "use=2.40", "call", "use=3.1", "call", "use=3.2", "call", "use=none", "call"],
     ["interface 3.2 0x0"] + calls(0, 1, 0, 1) +
     ["use 0x0", "interface 3.0 0x1"] + calls(0, 2, NOT_SUPPORTED, 1) +
     ["use 0x0", "interface none"] + calls(NOT_SUPPORTED, 2, NOT_SUPPORTED, 1) +
     ["use 0x7", "interface none"] + calls(NOT_SUPPORTED, 2, NOT_SUPPORTED, 1) +
     ["use 0x0", "interface 3.2 0x0"] + calls(0, 3, 0, 2) +
     ["use 0x0", "interface 3.2 0x0"] + calls(0, 4, 0, 3)),
]


@pytest.mark.parametrize("steps, lines", FAKE_CHOICES)
def test_the_fake_s_interfaces_chosen_and_called_through(interface_check, steps, lines):
    if "call" not in steps:
        steps = steps + ["call"]
    assert interface_check(provider_library("fake_provider"), *steps) == ["load 0x0"] + lines


def test_a_2x_list_claiming_3_2_without_c_getinterface_is_read_as_2x(interface_check):
    # SoftHSM2 2.7's trap: no C_GetInterface, and a 2.x list that says 3.2.
    assert interface_check(provider_library("fake_provider_no_interfaces"), "claim=3.2", "call") == \
        ["load 0x0", "interface none"] + calls(NOT_SUPPORTED, 0, NOT_SUPPORTED, 0)


# What C_EncapsulateKey on session 1 answers through a 3.2 interface, by
# provider (without one, the core answers CKR_FUNCTION_NOT_SUPPORTED).
ENCAPSULATE_3_2 = {"opensc": 0x54, "nss": 0xB3}    # OpenSC 0.27 has none; NSS 3.132: no such session


@pytest.mark.parametrize("provider, steps", [
    ("softhsm2", []),
    ("opensc", []),
    ("nss", ["reserved=" + nss.NO_DATABASE]),
])
def test_real_providers_interfaces_and_3_2_entries(request, interface_check, provider, steps):
    if provider == "softhsm2":
        path = request.getfixturevalue("softhsm").path
    elif provider == "opensc":
        if not os.path.exists(OPENSC):
            pytest.fail("%s is missing (Debian package opensc-pkcs11)" % OPENSC)
        path = OPENSC
    else:
        path = nss.softokn()
    # The newest interface the provider lists is the one in use: none on
    # SoftHSM2 2.6; 3.0 on OpenSC 0.23 and NSS 3.87; 3.2 on OpenSC 0.27 and
    # NSS 3.132.
    newest, nulls = I.offered(path)
    assert (provider == "softhsm2") == (newest is None)
    lines = interface_check(path, *steps, "call")
    assert lines[:2] == ["load 0x0", "interface %d.%d 0x%x" % (newest[0] + (newest[1],)) if newest
                         else "interface none"]
    if not newest:
        assert lines[2:] == ["C_SessionCancel 0x54 -", "C_EncapsulateKey 0x54 -"]
    elif newest[0] < (3, 2):
        # The 3.2 entries answer without a call.
        assert lines[3] == "C_EncapsulateKey 0x54 -"
    else:
        assert "C_EncapsulateKey" not in nulls
        assert lines[3] == "C_EncapsulateKey 0x%x -" % ENCAPSULATE_3_2[provider]


# --- InterfaceInUse and UseInterface --------------------------------------------

@pytest.mark.parametrize("offered, steer, expected", [
    (INTERFACES, None, ("PKCS 11", (3, 2), 0)),
    (("3.0", "2.40"), None, ("PKCS 11", (3, 0), FORK_SAFE)),
    (INTERFACES, "null_3_2_list", ("PKCS 11", (3, 0), FORK_SAFE)),
    (("2.40",), None, None),
    ((), None, None),
    (INTERFACES, "null_interface", None),
    (INTERFACES, "refused", None),
])
def test_interface_in_use_is_chosen_once_from_what_c_getinterface_hands_out(loaded_fake, fake, offered, steer,
                                                                           expected):
    fake.set_interfaces(*offered)
    if steer == "null_3_2_list":
        fake.null_interface_list("3.2")
    elif steer == "null_interface":
        fake.null_interface()
    elif steer == "refused":
        fake.set_rv("C_GetInterface", NOT_SUPPORTED)
    assert H.interface(loaded_fake) == expected
    asked = [line for line in fake.log() if line.startswith("C_GetInterface ")]
    assert asked and all("pInterfaceName=ptr" in line for line in asked)
    assert asked[0].endswith("pVersion=3.2 ppInterface=ptr flags=0x0")
    assert len(asked) == (1 if expected and expected[1] == (3, 2) else 2)
    assert H.interface(loaded_fake) == expected and fake.call_count("C_GetInterface") == len(asked)


def test_use_interface_is_the_load_s_shared_by_its_duplicates(cls, loaded_fake, fake):
    duplicate = cls()
    duplicate.Duplicate(loaded_fake)
    other = cls()
    assert other.Load(fake.path) == L.CKR_OK
    try:
        H.use_interface(loaded_fake, (3, 0))
        assert H.interface(duplicate) == ("PKCS 11", (3, 0), FORK_SAFE)
        assert H.interface(other) == ("PKCS 11", (3, 2), 0)       # another Load chooses for itself
        assert loaded_fake.UseInterface(None, None, FORK_SAFE) == L.CKR_OK     # the provider's choice
        assert H.interface(duplicate) == ("PKCS 11", (3, 0), FORK_SAFE)
        H.use_interface(duplicate, (2, 40))
        assert H.interface(loaded_fake) is None
        with pytest.raises(H.PKCS11Error) as e:
            H.use_interface(loaded_fake, (3, 1))
        assert e.value.rv == L.CKR_ARGUMENTS_BAD and H.interface(loaded_fake) is None
        assert fake.log()[-1].endswith("pVersion=3.1 ppInterface=ptr flags=0x0")
    finally:
        other.Unload()


@pytest.mark.parametrize("args, error, text", [
    (("PKCS 1", (3, 0), 0), ValueError, 'only the "PKCS 11" interface'),
    ((VENDOR_INTERFACE.decode(), (1, 0), 0), ValueError, 'only the "PKCS 11" interface'),
    ((b"PKCS 11", (3, 0), 0), TypeError, "argument 2 of type 'char const *'"),
    (("PKCS 11\0", (3, 0), 0), ValueError, "embedded null character"),
    (("PKCS 11", (4, 0), 0), ValueError, "a version of 2.x or 3.x"),
    (("PKCS 11", "3.0", 0), TypeError, "argument 3 of type 'CK_VERSION *'"),
    (("PKCS 11", (3,), 0), TypeError, "argument 3 of type 'CK_VERSION *'"),
    (("PKCS 11", (3, 256), 0), TypeError, "argument 3 of type 'CK_VERSION *'"),
    (("PKCS 11", [3, 0], 0), TypeError, "argument 3 of type 'CK_VERSION *'"),
    (("PKCS 11", (3, 0), -1), TypeError, "argument 4 of type 'unsigned long'"),
])
def test_use_interface_refuses_bad_arguments_and_changes_nothing(loaded_fake, fake, args, error, text):
    H.use_interface(loaded_fake, (3, 0))
    asked = fake.call_count("C_GetInterface")
    with pytest.raises(error) as e:
        loaded_fake.UseInterface(*args)
    assert text in str(e.value) and "CPKCS11Lib_UseInterface" in str(e.value)
    assert fake.call_count("C_GetInterface") == asked
    assert H.interface(loaded_fake) == ("PKCS 11", (3, 0), FORK_SAFE)


def test_nothing_loaded_answers_without_a_call(cls, fake):
    lib = cls()
    found = ["kept"]
    for _ in range(2):
        assert lib.UseInterface("PKCS 11", (3, 0), 0) == L.CKR_CRYPTOKI_NOT_INITIALIZED
        assert lib.InterfaceInUse() is None
        assert lib.C_GetInterfaceList(found) == L.CKR_CRYPTOKI_NOT_INITIALIZED and found == ["kept"]
        assert lib.C_GetInterface(None, None, L.CK_INTERFACE(), 0) == L.CKR_CRYPTOKI_NOT_INITIALIZED
        assert lib.Load(fake.path) == L.CKR_OK
        assert lib.Unload()
    assert fake.call_count("C_GetInterface") == fake.call_count("C_GetInterfaceList") == 0


# --- C_GetInterfaceList and C_GetInterface ------------------------------------------

def test_interface_list_is_refilled_from_a_count_then_a_fetch(loaded_fake, fake):
    found = [L.CK_INTERFACE(), "old"]
    assert loaded_fake.C_GetInterfaceList(found) == L.CKR_OK
    assert described(found) == [("PKCS 11", (3, 2), 0), ("PKCS 11", (3, 0), FORK_SAFE),
                                ("PKCS 11", (2, 40), FORK_SAFE), (VENDOR_INTERFACE.decode(), (1, 0), 0)]
    assert [line for line in fake.log() if line.startswith("C_GetInterfaceList")] == [
        "C_GetInterfaceList pInterfacesList=null *pulCount=0x0",
        "C_GetInterfaceList pInterfacesList=ptr *pulCount=0x4"]
    # A provider that claims more than it wrote: the rest of the records
    # offered stay empty (nothing is read past them).
    before = described(found)
    fake.set_claimed_len("C_GetInterfaceList", 9)
    assert loaded_fake.C_GetInterfaceList(found) == L.CKR_OK
    assert described(found) == before + [("", (0, 0), 0)] * 5
    fake.set_claimed_len("C_GetInterfaceList", None)
    fake.set_interfaces("3.0")
    assert loaded_fake.C_GetInterfaceList(found) == L.CKR_OK
    assert described(found) == [("PKCS 11", (3, 0), FORK_SAFE)]
    assert H.interfaces(loaded_fake) == described(found)
    fake.set_rv("C_GetInterfaceList", L.CKR_GENERAL_ERROR)
    kept = list(found)
    assert loaded_fake.C_GetInterfaceList(found) == L.CKR_GENERAL_ERROR and found == kept
    with pytest.raises(H.PKCS11Error) as e:
        H.interfaces(loaded_fake)
    assert e.value.rv == L.CKR_GENERAL_ERROR


@pytest.mark.parametrize("name, version, flags, expected", [
    ("PKCS 11", None, 0, ("PKCS 11", (3, 2), 0)),
    (None, None, 0, ("PKCS 11", (3, 2), 0)),
    ("PKCS 11", (2, 40), 0, ("PKCS 11", (2, 40), FORK_SAFE)),
    ("PKCS 11", None, FORK_SAFE, ("PKCS 11", (3, 0), FORK_SAFE)),
    (VENDOR_INTERFACE.decode(), None, 0, (VENDOR_INTERFACE.decode(), (1, 0), 0)),
    ("PKCS 11", (3, 1), 0, L.CKR_ARGUMENTS_BAD),
])
def test_get_interface_asks_with_null_for_none_and_fills_the_record(loaded_fake, fake, name, version, flags,
                                                                  expected):
    out = L.CK_INTERFACE()
    rv = loaded_fake.C_GetInterface(name, version, out, flags)
    line = fake.log()[-1]
    assert line.startswith("C_GetInterface pInterfaceName=%s" % ("ptr" if name else "null"))
    assert line.endswith("%s ppInterface=ptr flags=0x%x" % (
        "pVersion=%d.%d" % version if version else "pVersion=null", flags))
    if isinstance(expected, tuple):
        assert rv == L.CKR_OK and described([out]) == [expected]
    else:
        assert rv == expected and described([out]) == [("", (0, 0), 0)]
    # Asking chooses nothing: the interface in use is still the newest.
    assert H.interface(loaded_fake) == ("PKCS 11", (3, 2), 0)


@pytest.mark.parametrize("method, args, error, text", [
    ("C_GetInterfaceList", ((),), TypeError, "argument 2 of type 'list'"),
    ("C_GetInterfaceList", (None,), ValueError, "invalid null reference"),
    ("C_GetInterface", (None, None, None, 0), ValueError, "invalid null reference"),
    ("C_GetInterface", (None, None, [], 0), TypeError, "argument 4 of type 'CK_INTERFACE *'"),
    ("C_GetInterface", (5, None, L.CK_INTERFACE(), 0), TypeError, "argument 2 of type 'char const *'"),
    ("C_GetInterface", (None, (3, -1), L.CK_INTERFACE(), 0), TypeError, "argument 3 of type 'CK_VERSION *'"),
])
def test_interface_methods_refuse_bad_arguments_without_a_call(loaded_fake, fake, method, args, error, text):
    with pytest.raises(error) as e:
        getattr(loaded_fake, method)(*args)
    assert text in str(e.value) and "CPKCS11Lib_" + method in str(e.value)
    assert fake.call_count(method) == 0


def test_the_interface_record():
    empty = L.CK_INTERFACE()
    assert repr(empty) == "CK_INTERFACE(pInterfaceName='', version=(0, 0), flags=0x0)"
    assert (empty.pInterfaceName, empty.version, empty.flags) == ("", (0, 0), 0)
    with pytest.raises(AttributeError):
        empty.flags = 1
    with pytest.raises(TypeError):
        L.CK_INTERFACE("PKCS 11")
    assert L.CK_INTERFACE.__module__ == L.__name__


def test_a_provider_without_interface_functions(cls, capfd):
    lib = cls()
    assert lib.Load(provider_library("fake_provider_no_interfaces")) == L.CKR_OK
    try:
        found = []
        assert lib.C_GetInterfaceList(found) == NOT_SUPPORTED and found == []
        assert lib.C_GetInterface(None, None, L.CK_INTERFACE(), 0) == NOT_SUPPORTED
        assert lib.InterfaceInUse() is None
        assert lib.UseInterface("PKCS 11", (3, 0), 0) == NOT_SUPPORTED
        assert lib.UseInterface("PKCS 11", (2, 40), 0) == L.CKR_OK
    finally:
        lib.Unload()
    # Looking for the symbols a provider may lack reports nothing.
    assert "GetProcAddress()" not in capfd.readouterr().out


GUARDED_2X = textwrap.dedent("""
    import sys
    from fake import FakeProvider
    from pkcs11_lowlevel import LowLevel as L
    fake = FakeProvider(sys.argv[1])
    fake.reset()
    assert fake._lib.fake_set_guarded_function_list(1) == 0
    fake.function_list_version(3, 2)
    lib = getattr(L, sys.argv[2])()
    print(lib.Load(fake.path), lib.InterfaceInUse(), lib.UseInterface("PKCS 11", (3, 2), 0),
          lib.C_GetInfo(L.CK_INFO()), lib.Unload())
""")


@pytest.mark.parametrize("name", CLASSES)
def test_a_2x_list_claiming_3_2_through_the_package(name):
    # SoftHSM2 2.7's trap, with the list ending where readable memory does.
    out = run_python("import sys; sys.argv[1:] = %r\n" % [provider_library("fake_provider_no_interfaces"), name]
                     + GUARDED_2X, timeout=120)
    assert (out.returncode, out.stdout.split()) == (0, ["0", "None", str(NOT_SUPPORTED), "0", "True"]), \
        out.stdout + out.stderr


# --- LoadWithReserved ---------------------------------------------------------------

def initialisations(fake):
    return [line for line in fake.log() if line.startswith("C_Initialize")]


def test_load_with_reserved_passes_the_string_in_every_c_initialize(cls, fake):
    fake.accept_reserved()
    lib = cls()
    assert lib.LoadWithReserved(fake.path, "configdir='x' flags=") == L.CKR_OK
    try:
        assert initialisations(fake) == ["C_Initialize pInitArgs=ptr CreateMutex=null DestroyMutex=null "
                                         "LockMutex=null UnlockMutex=null flags=0x2 pReserved=ptr pReserved[]=%s"
                                         % b"configdir='x' flags=".hex()]
        assert lib.C_Finalize() == L.CKR_OK and lib.C_Initialize() == L.CKR_OK
        assert fake.call_count("C_Initialize") == 2
        assert fake.last_input("C_Initialize.pReserved") == b"configdir='x' flags="
        assert lib.C_Initialize() == L.CKR_CRYPTOKI_ALREADY_INITIALIZED
    finally:
        lib.Unload()
    # Load passes none.
    assert lib.Load(fake.path) == L.CKR_OK
    assert initialisations(fake)[-1].endswith("flags=0x2 pReserved=null")
    lib.Unload()


def test_load_with_reserved_gives_the_provider_s_code(cls, fake):
    lib = cls()
    # The fake, as PKCS#11 says, refuses a pReserved it was not told about.
    assert lib.LoadWithReserved(fake.path, "x") == L.CKR_ARGUMENTS_BAD
    assert fake.call_count("C_Initialize") == 1 and lib.Unload()     # loaded, as Load leaves it


@pytest.mark.parametrize("provider, code, line", [
    ("missing", -1, "LoadLibrary()"),
    ("no_function_list", -4, "GetProcAddress()"),
])
def test_load_with_reserved_codes_of_the_loader(cls, tmp_path, capfd, provider, code, line):
    path = str(tmp_path / "missing.so") if provider == "missing" else provider_library(provider)
    lib = cls()
    assert lib.LoadWithReserved(path, "flags=") == code
    assert lib.InterfaceInUse() is None and not lib.Unload()
    assert capfd.readouterr().out.count(line + " failed with error") == 1


@pytest.mark.parametrize("args, error, text", [
    (("", ), ValueError, "argument 3: the parameter string is empty"),
    ((None,), TypeError, "argument 3 of type 'char const *'"),
    ((b"flags=",), TypeError, "argument 3 of type 'char const *'"),
    (("flags=\0x",), ValueError, "argument 3 of type 'char const *': embedded null character"),
    (("flags=", 5), TypeError, "argument 2 of type 'char const *'"),
    (("flags=", "a\0b"), ValueError, "argument 2 of type 'char const *': embedded null character"),
])
def test_load_with_reserved_refuses_bad_strings_before_loading(cls, fake, args, error, text):
    reserved, path = args[0], (args[1] if len(args) > 1 else fake.path)
    lib = cls()
    with pytest.raises(error) as e:
        lib.LoadWithReserved(path, reserved)
    assert text in str(e.value) and "CPKCS11Lib_LoadWithReserved" in str(e.value)
    assert fake.call_count("C_GetFunctionList") == 0 and not lib.Unload()


def test_loaded_takes_init_reserved(fake):
    fake.accept_reserved()
    with H.loaded(fake.path, init_reserved="flags=", concurrent=True) as lib:
        assert isinstance(lib, L.ConcurrentCPKCS11Lib)
        assert fake.last_input("C_Initialize.pReserved") == b"flags="
    for bad, error in (("", ValueError), (b"flags=", TypeError)):
        with pytest.raises(error):
            with H.loaded(fake.path, init_reserved=bad):
                pass
    assert fake.call_count("C_GetFunctionList") == 1


TWO_LOADS = textwrap.dedent("""
    import os, sys
    from fake import FakeProvider
    from pkcs11_lowlevel import LowLevel as L
    fake = FakeProvider(sys.argv[1])
    fake.reset()
    fake.accept_reserved()
    first, second = getattr(L, sys.argv[2])(), getattr(L, sys.argv[2])()
    # The first Load initialises; the second meets CKR_CRYPTOKI_ALREADY_INITIALIZED, success.
    print(first.LoadWithReserved(fake.path, "first"), second.LoadWithReserved(fake.path, "second"))
    # Flushed before the fork: a buffered standard output would be written
    # by the child too.
    print(fake.last_input("C_Initialize.pReserved").decode(), fake.call_count("C_Initialize"), flush=True)
    chosen = second.InterfaceInUse().version, fake.call_count("C_GetInterface")
    pid = os.fork()
    if pid == 0:
        # The child's first call initialises the provider again, with the
        # string that initialised it; the interface chosen is the parent's.
        code = second.C_GetInfo(L.CK_INFO())
        print("child", code, fake.last_input("C_Initialize.pReserved").decode(), fake.call_count("C_Initialize"),
              flush=True)
        print("child", (second.InterfaceInUse().version, fake.call_count("C_GetInterface")) == chosen, flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
    # Finalised by the first Load's Unload, initialised by the second's C_Initialize.
    first.Unload()
    print(second.C_Initialize(), fake.last_input("C_Initialize.pReserved").decode())
    second.Unload()
""")


@pytest.mark.parametrize("name", CLASSES)
def test_two_loads_with_different_strings_and_a_fork(fake, name):
    out = run_python("import sys; sys.argv[1:] = %r\n" % [fake.path, name] + TWO_LOADS, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["0 0", "second 2", "child 0 first 3", "child True", "0 second"]


# --- NSS's soft token, loaded directly (each case in a child process) ------------

NSS_CASE = textwrap.dedent("""
    import ctypes, hashlib, json, os, sys
    from pkcs11_lowlevel import LowLevel as L
    from pkcs11_lowlevel import helpers as H
    path, params, name = sys.argv[1:4]
    # Kept open after Unload: a leak report then names the soft token's frames.
    pinned = ctypes.CDLL(path)
    out = {}

    def digest(lib):
        with H.session(lib, 1) as s:
            H.check("C_DigestInit", lib.C_DigestInit(s, H.mechanism(L.CKM_SHA256)))
            return H.caller_sized(lib.C_Digest, s, b"abc").hex()

    with H.loaded(path, init_reserved=params, concurrent=name == "ConcurrentCPKCS11Lib") as lib:
        info = L.CK_INFO()
        assert lib.C_GetInfo(info) == L.CKR_OK
        out["version"] = [info.libraryVersion.major, info.libraryVersion.minor]
        out["interfaces"] = H.interfaces(lib)
        out["in_use"] = H.interface(lib)
        try:
            H.use_interface(lib, (3, 2))
        except H.PKCS11Error as e:
            out["use_3_2"] = e.rv
        out["still"] = H.interface(lib)
        out["tokens"] = [lib.C_GetTokenInfo(slot, L.CK_TOKEN_INFO()) == 0 and slot for slot in H.slot_list(lib)]
        out["digest"] = digest(lib)
        out["again"] = [lib.C_Finalize(), lib.C_Initialize(), digest(lib)]
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                os.write(write, digest(lib).encode())
            finally:
                os._exit(0)
        os.close(write)
        out["child"] = os.read(read, 200).decode()
        os.waitpid(pid, 0)
    print(json.dumps(out))
""")


@pytest.mark.parametrize("database", [False, True], ids=["no-database", "database"])
@pytest.mark.parametrize("name", CLASSES)
def test_nss_loaded_directly(nss_softokn, name, database):
    params = nss_softokn.parameters if database else nss_softokn.no_database
    out = run_python("import sys; sys.argv[1:] = %r\n" % [nss_softokn.path, params, name] + NSS_CASE, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    found = json.loads(out.stdout)
    sha = hashlib.sha256(b"abc").hexdigest()
    listed = measured(NSS_INTERFACES, tuple(found["version"]))
    assert [(n, tuple(v), f) for n, v, f in found["interfaces"]] == listed
    # The newest is in use; asking for 3.2 changes nothing, or (NSS 3.87,
    # without it) is refused.
    assert (found["in_use"][0], tuple(found["in_use"][1]), found["in_use"][2]) == listed[0]
    assert found["still"] == found["in_use"]
    assert found.get("use_3_2") == (None if listed[0][1] == (3, 2) else L.CKR_ARGUMENTS_BAD)
    assert found["tokens"] == [1, 2]
    # C_Initialize after C_Finalize, and a forked child's first call: the
    # string again, so both work.
    assert found["digest"] == sha and found["again"] == [0, 0, sha] and found["child"] == sha


EMPTY_NSS = textwrap.dedent("""
    import sys
    from pkcs11_lowlevel import LowLevel as L
    lib = L.CPKCS11Lib()
    try:
        lib.LoadWithReserved(sys.argv[1], "")
    except ValueError as e:
        print("ValueError")
    print(lib.Unload())
""")


def test_an_empty_string_never_reaches_nss(nss_softokn):
    # The soft token crashes on an empty string: it is refused before.
    out = run_python("import sys; sys.argv[1:] = %r\n" % [nss_softokn.path] + EMPTY_NSS, timeout=120)
    assert (out.returncode, out.stdout.split()) == (0, ["ValueError", "False"]), out.stdout + out.stderr


# --- providers without a 3.x interface, and OpenSC's ---------------------------------

@pytest.mark.parametrize("family", ["softhsm", "p11_kit_softhsm"])
def test_providers_without_interfaces_use_the_2x_list(request, cls, family):
    """SoftHSM2 2.6 and p11-kit-proxy 0.24 (Debian 12's) have no interface
    functions; p11-kit-proxy 0.26.5 (Debian sid's) lists 3.2 and 2.40
    (tests/test_providers_3x.py calls through its 3.2 list)."""
    path = request.getfixturevalue(family).path
    newest, _ = I.offered(path)
    lib = cls()
    assert lib.Load(path) == L.CKR_OK
    try:
        if family == "p11_kit_softhsm" and newest:
            assert H.interfaces(lib) == [("PKCS 11", (3, 2), 0), ("PKCS 11", (2, 40), 0)]
            assert H.interface(lib) == ("PKCS 11", (3, 2), 0)
            assert lib.UseInterface("PKCS 11", (2, 40), 0) == L.CKR_OK and lib.InterfaceInUse() is None
            assert lib.C_GetInfo(L.CK_INFO()) == L.CKR_OK
            return
        assert lib.InterfaceInUse() is None and H.interface(lib) is None
        with pytest.raises(H.PKCS11Error) as e:
            H.interfaces(lib)
        assert e.value.rv == NOT_SUPPORTED
        assert lib.UseInterface("PKCS 11", (3, 0), 0) == NOT_SUPPORTED and lib.InterfaceInUse() is None
        assert lib.C_GetInfo(L.CK_INFO()) == L.CKR_OK
    finally:
        lib.Unload()


def test_opensc_offers_its_newest_interface(cls):
    """OpenSC 0.23 lists 3.0 and 2.20, 0.27 3.2 first: the newest is in use."""
    if not os.path.exists(OPENSC):
        pytest.fail("%s is missing (Debian package opensc-pkcs11)" % OPENSC)
    lib = cls()
    assert lib.Load(OPENSC) == L.CKR_OK
    try:
        info = L.CK_INFO()
        assert lib.C_GetInfo(info) == L.CKR_OK
        listed = measured(OPENSC_INTERFACES, (info.libraryVersion.major, info.libraryVersion.minor))
        assert H.interfaces(lib) == listed
        assert H.interface(lib) == listed[0]
    finally:
        lib.Unload()


@pytest.mark.threads
def test_threads_choose_and_change_the_interface_at_once(fake):
    """The first use from many threads at once chooses once; UseInterface
    from others meanwhile: every answer is one of the interfaces (run under
    ThreadSanitizer too)."""
    import threading

    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(fake.path) == L.CKR_OK
    seen, errors = set(), []
    start = threading.Barrier(8)

    def worker(n):
        try:
            start.wait()
            for i in range(50):
                if n % 2 and i % 5 == 0:
                    assert lib.UseInterface("PKCS 11", ((3, 0), (3, 2), (2, 40))[i % 3], 0) == L.CKR_OK
                seen.add(H.interface(lib))
        except Exception as e:      # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    lib.Unload()
    assert not errors and not any(t.is_alive() for t in threads)
    assert seen <= {("PKCS 11", (3, 2), 0), ("PKCS 11", (3, 0), FORK_SAFE), None} and seen
