"""Handle holders: CK_SESSION_HANDLE and CK_OBJECT_HANDLE boxes, how the
CPKCS11Lib methods take them (by value, by reference, as `unsigned long *`),
and a session's life on SoftHSM2: open, read its information, log out,
object size and destruction, close."""
import ctypes
import re

import pytest

from pkcs11_lowlevel.LowLevel import CKR_CRYPTOKI_NOT_INITIALIZED

from support.constants import ULONG_MAX
from support.messages import message, null_message


HOLDERS = ["CK_SESSION_HANDLE", "CK_OBJECT_HANDLE"]


def other(name):
    return HOLDERS[1 - HOLDERS.index(name)]


@pytest.fixture
def holder(ll):
    """holder("CK_SESSION_HANDLE", 5) -> a new owning holder holding 5."""
    def make(name, value=None):
        obj = getattr(ll, "new_" + name)()
        if value is not None:
            getattr(ll, name + "_assign")(obj, value)
        return obj
    return make


@pytest.mark.parametrize("name", HOLDERS)
class TestHolder:
    def test_new_holder_reads_zero_and_is_owned(self, ll, holder, name):
        obj = holder(name)
        assert getattr(ll, name + "_value")(obj) == 0
        assert obj.own() is True
        assert re.fullmatch(r"<Swig Object of type '%s \*' at 0x[0-9a-f]+>" % name, repr(obj))

    @pytest.mark.parametrize("value", [0, 1, True, 0x80000001, ULONG_MAX])
    def test_assign_and_value(self, ll, holder, name, value):
        obj = holder(name)
        assert getattr(ll, name + "_assign")(obj, value) is None
        result = getattr(ll, name + "_value")(obj)
        assert result == value and type(result) is int

    @pytest.mark.parametrize("value, error", [
        (-1, OverflowError),
        (ULONG_MAX + 1, OverflowError),
        ("1", TypeError),
        (1.0, TypeError),
        (None, TypeError),
    ])
    def test_assign_refuses(self, ll, holder, name, value, error):
        obj = holder(name, 7)
        with pytest.raises(error) as e:
            getattr(ll, name + "_assign")(obj, value)
        assert type(e.value) is error
        assert str(e.value) == message(name + "_assign", 2, "unsigned long")
        assert getattr(ll, name + "_value")(obj) == 7

    @pytest.mark.parametrize("method, args", [("value", ()), ("cast", ()), ("assign", (1,))])
    @pytest.mark.parametrize("wrong", ["other holder", "pointer", None, 5])
    def test_holder_argument_must_be_of_the_class(self, ll, holder, name, method, args, wrong):
        if wrong == "other holder":
            wrong = holder(other(name))
        elif wrong == "pointer":
            wrong = ll.CK_SESSION_HANDLE_cast(holder("CK_SESSION_HANDLE"))
        with pytest.raises(TypeError) as e:
            getattr(ll, "%s_%s" % (name, method))(wrong, *args)
        assert str(e.value) == message("%s_%s" % (name, method), 1, name + " *")

    def test_cast_addresses_the_holders_storage(self, ll, holder, name):
        obj = holder(name, 42)
        pointer = getattr(ll, name + "_cast")(obj)
        assert re.fullmatch(r"<Swig Object of type 'unsigned long \*' at 0x[0-9a-f]+>", repr(pointer))
        assert int(pointer) == int(obj)
        assert pointer.own() is False
        assert ctypes.c_ulong.from_address(int(pointer)).value == 42

    def test_frompointer_shares_the_storage(self, ll, holder, name):
        from pkcs11_lowlevel import LowLevel

        obj = holder(name, 1)
        view = getattr(ll, name + "_frompointer")(getattr(ll, name + "_cast")(obj))
        assert isinstance(view, getattr(LowLevel, name))
        assert view.this.own() is False
        assert int(view.this) == int(obj)
        getattr(ll, name + "_assign")(view, 99)
        assert getattr(ll, name + "_value")(obj) == 99
        getattr(ll, name + "_assign")(obj, 100)
        assert getattr(ll, name + "_value")(view) == 100

    @pytest.mark.parametrize("source", ["CK_SESSION_HANDLE", "CK_OBJECT_HANDLE"])
    def test_frompointer_takes_any_holder(self, ll, holder, name, source):
        obj = holder(source, 5)
        view = getattr(ll, name + "_frompointer")(obj)
        assert int(view.this) == int(obj)
        assert getattr(ll, name + "_value")(view) == 5

    def test_frompointer_none_gives_none(self, ll, name):
        assert getattr(ll, name + "_frompointer")(None) is None

    @pytest.mark.parametrize("wrong", [5, "x", "record"])
    def test_frompointer_refuses(self, ll, name, wrong):
        if wrong == "record":
            wrong = ll.new_CK_SESSION_INFO()
        with pytest.raises(TypeError) as e:
            getattr(ll, name + "_frompointer")(wrong)
        assert str(e.value) == message(name + "_frompointer", 1, "unsigned long *")

    def test_delete(self, ll, holder, name):
        obj = holder(name)
        assert getattr(ll, "delete_" + name)(obj) is None
        assert obj.own() is False
        assert getattr(ll, "delete_" + name)(None) is None

    def test_proxy_class(self, name):
        from pkcs11_lowlevel import LowLevel

        cls = getattr(LowLevel, name)
        obj = cls()
        assert obj.value() == 0 and obj.thisown is True
        obj.assign(ULONG_MAX)
        assert obj.value() == ULONG_MAX
        view = cls.frompointer(obj.cast())
        view.assign(3)
        assert obj.value() == 3
        assert cls.frompointer(None) is None

    def test_function_table(self, ll, name):
        table = [f for f, value in vars(ll).items() if callable(value) and not isinstance(value, type)]
        expected = [name + "_assign", name + "_value", name + "_cast", name + "_frompointer",
                    "new_" + name, "delete_" + name, name + "_swigregister", name + "_swiginit"]
        assert [f for f in table if f in expected or f.startswith(name + "_")] == expected
        start = table.index(expected[0])
        assert table[start:start + len(expected)] == expected
        assert table.index("CK_SESSION_HANDLE_assign") < table.index("CK_OBJECT_HANDLE_assign") < \
            table.index("CK_VERSION_major_get")


def test_no_conversion_from_unsigned_long_pointer(ll, holder):
    pointer = ll.CK_OBJECT_HANDLE_cast(holder("CK_OBJECT_HANDLE"))
    for func in ("CK_SESSION_HANDLE_value", "CK_OBJECT_HANDLE_value"):
        with pytest.raises(TypeError):
            getattr(ll, func)(pointer)


# Library methods with holder arguments, when nothing is loaded; each entry:
# function, arguments after the library (S: a session holder holding 11,
# O: an object holder holding 22).
HOLDER_CALLS = [
    ("CPKCS11Lib_C_OpenSession", (0, 6, "S")),
    ("CPKCS11Lib_C_CloseSession", ("S",)),
    ("CPKCS11Lib_C_GetSessionInfo", ("S", "info")),
    ("CPKCS11Lib_C_Logout", ("S",)),
    ("CPKCS11Lib_C_DestroyObject", ("S", "O")),
    ("CPKCS11Lib_C_GetObjectSize", ("S", "O", "O")),
]


class TestLibraryArguments:
    def args(self, ll, holder, spec):
        made = {"S": holder("CK_SESSION_HANDLE", 11), "O": holder("CK_OBJECT_HANDLE", 22),
                "info": ll.new_CK_SESSION_INFO()}
        return [made.get(a, a) if isinstance(a, str) else a for a in spec], made

    @pytest.mark.parametrize("func, spec", HOLDER_CALLS)
    def test_not_loaded_touches_no_holder(self, ll, lib, holder, func, spec):
        args, made = self.args(ll, holder, spec)
        assert getattr(ll, func)(lib, *args) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CK_SESSION_HANDLE_value(made["S"]) == 11
        assert ll.CK_OBJECT_HANDLE_value(made["O"]) == 22

    @pytest.mark.parametrize("func, argnum, type_text", [
        ("CPKCS11Lib_C_OpenSession", 4, "CK_SESSION_HANDLE &"),
        ("CPKCS11Lib_C_CloseSession", 2, "CK_SESSION_HANDLE"),
        ("CPKCS11Lib_C_GetSessionInfo", 2, "CK_SESSION_HANDLE"),
        ("CPKCS11Lib_C_Logout", 2, "CK_SESSION_HANDLE"),
        ("CPKCS11Lib_C_DestroyObject", 2, "CK_SESSION_HANDLE"),
        ("CPKCS11Lib_C_DestroyObject", 3, "CK_OBJECT_HANDLE"),
        ("CPKCS11Lib_C_GetObjectSize", 2, "CK_SESSION_HANDLE"),
        ("CPKCS11Lib_C_GetObjectSize", 3, "CK_OBJECT_HANDLE"),
    ])
    @pytest.mark.parametrize("wrong, error", [
        (None, ValueError), (5, TypeError), ("other holder", TypeError), ("pointer", TypeError),
        ("record", TypeError),
    ])
    def test_holder_arguments(self, ll, lib, holder, func, argnum, type_text, wrong, error):
        spec = dict(HOLDER_CALLS)[func]
        args, made = self.args(ll, holder, spec)
        declared = type_text.rstrip(" &")
        if wrong == "other holder":
            wrong = holder(other(declared))
        elif wrong == "pointer":
            wrong = ll.CK_SESSION_HANDLE_cast(made["S"])
        elif wrong == "record":
            wrong = ll.new_CK_INFO()
        args[argnum - 2] = wrong
        with pytest.raises(error) as e:
            getattr(ll, func)(lib, *args)
        assert type(e.value) is error
        expected = (null_message if error is ValueError else message)(func, argnum, type_text)
        assert str(e.value) == expected

    @pytest.mark.parametrize("size", [None, "S", "O", "pointer"])
    def test_object_size_takes_any_unsigned_long_pointer(self, ll, lib, holder, size):
        args, made = self.args(ll, holder, ("S", "O", "O"))
        args[2] = {"S": made["S"], "O": made["O"], "pointer": ll.CK_OBJECT_HANDLE_cast(made["O"])}.get(size)
        assert ll.CPKCS11Lib_C_GetObjectSize(lib, *args) == CKR_CRYPTOKI_NOT_INITIALIZED

    @pytest.mark.parametrize("size", [5, "5", "record"])
    def test_object_size_refuses(self, ll, lib, holder, size):
        args, _ = self.args(ll, holder, ("S", "O", "O"))
        args[2] = ll.new_CK_INFO() if size == "record" else size
        with pytest.raises(TypeError) as e:
            ll.CPKCS11Lib_C_GetObjectSize(lib, *args)
        assert str(e.value) == message("CPKCS11Lib_C_GetObjectSize", 4, "unsigned long *")

    @pytest.mark.parametrize("args, argnum, error", [
        ((-1, 6), 2, OverflowError),
        ((0, ULONG_MAX + 1), 3, OverflowError),
        (("0", 6), 2, TypeError),
        ((0, 6.0), 3, TypeError),
    ])
    def test_open_session_numbers(self, ll, lib, holder, args, argnum, error):
        with pytest.raises(error) as e:
            ll.CPKCS11Lib_C_OpenSession(lib, *args, holder("CK_SESSION_HANDLE"))
        assert type(e.value) is error
        assert str(e.value) == message("CPKCS11Lib_C_OpenSession", argnum, "unsigned long")


class SoftHSMDirect:
    """SoftHSM2's own exported functions, called through ctypes beside the
    module in the same process (the same provider instance): for steps that
    the module does not offer yet and to check its results independently."""

    class ATTRIBUTE(ctypes.Structure):
        _fields_ = [("type", ctypes.c_ulong), ("pValue", ctypes.c_void_p), ("ulValueLen", ctypes.c_ulong)]

    def __init__(self, path):
        self.dll = ctypes.CDLL(path)
        for name in ("C_Login", "C_CreateObject", "C_GetObjectSize", "C_GetSessionInfo"):
            getattr(self.dll, name).restype = ctypes.c_ulong

    def login(self, session, user_type, pin):
        pin = pin.encode()
        return self.dll.C_Login(ctypes.c_ulong(session), ctypes.c_ulong(user_type), pin, ctypes.c_ulong(len(pin)))

    def create_data_object(self, ll, session, value):
        """A public session object of class CKO_DATA; returns its handle."""
        false = ctypes.c_ubyte(0)
        data_class = ctypes.c_ulong(ll.CKO_DATA)
        buffer = ctypes.create_string_buffer(value, len(value))
        template = (self.ATTRIBUTE * 4)(
            (ll.CKA_CLASS, ctypes.cast(ctypes.byref(data_class), ctypes.c_void_p), ctypes.sizeof(data_class)),
            (ll.CKA_TOKEN, ctypes.cast(ctypes.byref(false), ctypes.c_void_p), 1),
            (ll.CKA_PRIVATE, ctypes.cast(ctypes.byref(false), ctypes.c_void_p), 1),
            (ll.CKA_VALUE, ctypes.cast(buffer, ctypes.c_void_p), len(value)))
        handle = ctypes.c_ulong(0)
        rv = self.dll.C_CreateObject(ctypes.c_ulong(session), template, ctypes.c_ulong(4), ctypes.byref(handle))
        assert rv == 0, hex(rv)
        return handle.value

    def object_size(self, session, handle):
        size = ctypes.c_ulong(0)
        rv = self.dll.C_GetObjectSize(ctypes.c_ulong(session), ctypes.c_ulong(handle), ctypes.byref(size))
        return rv, size.value

    def session_state(self, session):
        info = (ctypes.c_ulong * 4)()
        assert self.dll.C_GetSessionInfo(ctypes.c_ulong(session), info) == 0
        return info[1]


class TestSoftHSM:
    @pytest.fixture
    def session(self, ll, softhsm_lib, softhsm_slot, holder):
        """A read-write session opened through the module, closed at the end."""
        session = holder("CK_SESSION_HANDLE")
        assert ll.CPKCS11Lib_C_OpenSession(softhsm_lib, softhsm_slot, ll.CKF_SERIAL_SESSION | ll.CKF_RW_SESSION, session) == 0
        yield session
        ll.CPKCS11Lib_C_CloseSession(softhsm_lib, session)

    @pytest.fixture
    def direct(self, softhsm, softhsm_lib):
        return SoftHSMDirect(softhsm.path)

    def test_session_life(self, ll, softhsm_lib, softhsm_slot, holder):
        session = holder("CK_SESSION_HANDLE")
        flags = ll.CKF_SERIAL_SESSION | ll.CKF_RW_SESSION
        assert ll.CPKCS11Lib_C_OpenSession(softhsm_lib, softhsm_slot, flags, session) == ll.CKR_OK
        handle = ll.CK_SESSION_HANDLE_value(session)
        assert handle != ll.CK_INVALID_HANDLE

        info = ll.new_CK_SESSION_INFO()
        assert ll.CPKCS11Lib_C_GetSessionInfo(softhsm_lib, session, info) == ll.CKR_OK
        assert ll.CK_SESSION_INFO_slotID_get(info) == softhsm_slot
        assert ll.CK_SESSION_INFO_state_get(info) == ll.CKS_RW_PUBLIC_SESSION
        assert ll.CK_SESSION_INFO_flags_get(info) == flags
        assert ll.CK_SESSION_INFO_ulDeviceError_get(info) == 0

        assert ll.CPKCS11Lib_C_CloseSession(softhsm_lib, session) == ll.CKR_OK
        assert ll.CK_SESSION_HANDLE_value(session) == handle  # an input holder is not changed
        assert ll.CPKCS11Lib_C_CloseSession(softhsm_lib, session) == ll.CKR_SESSION_HANDLE_INVALID
        assert ll.CPKCS11Lib_C_GetSessionInfo(softhsm_lib, session, info) == ll.CKR_SESSION_HANDLE_INVALID

    def test_two_sessions_get_distinct_handles(self, ll, softhsm_lib, softhsm_slot, holder):
        first, second = holder("CK_SESSION_HANDLE"), holder("CK_SESSION_HANDLE")
        assert ll.CPKCS11Lib_C_OpenSession(softhsm_lib, softhsm_slot, ll.CKF_SERIAL_SESSION, first) == ll.CKR_OK
        assert ll.CPKCS11Lib_C_OpenSession(softhsm_lib, softhsm_slot, ll.CKF_SERIAL_SESSION, second) == ll.CKR_OK
        assert ll.CK_SESSION_HANDLE_value(first) != ll.CK_SESSION_HANDLE_value(second)
        info = ll.new_CK_SESSION_INFO()
        assert ll.CPKCS11Lib_C_GetSessionInfo(softhsm_lib, second, info) == ll.CKR_OK
        assert ll.CK_SESSION_INFO_state_get(info) == ll.CKS_RO_PUBLIC_SESSION
        assert ll.CPKCS11Lib_C_CloseAllSessions(softhsm_lib, softhsm_slot) == ll.CKR_OK
        assert ll.CPKCS11Lib_C_CloseSession(softhsm_lib, first) == ll.CKR_SESSION_HANDLE_INVALID

    def test_open_session_flags_reach_the_provider_unchanged(self, ll, softhsm_lib, softhsm_slot, holder):
        session = holder("CK_SESSION_HANDLE")
        assert ll.CPKCS11Lib_C_OpenSession(softhsm_lib, softhsm_slot, 0, session) == ll.CKR_SESSION_PARALLEL_NOT_SUPPORTED

    def test_handle_through_a_view(self, ll, softhsm_lib, session):
        view = ll.CK_SESSION_HANDLE_frompointer(ll.CK_SESSION_HANDLE_cast(session))
        info = ll.new_CK_SESSION_INFO()
        assert ll.CPKCS11Lib_C_GetSessionInfo(softhsm_lib, view, info) == ll.CKR_OK
        assert ll.CPKCS11Lib_C_CloseSession(softhsm_lib, view) == ll.CKR_OK
        assert ll.CPKCS11Lib_C_GetSessionInfo(softhsm_lib, session, info) == ll.CKR_SESSION_HANDLE_INVALID

    def test_a_copied_handle_value_works_in_a_new_holder(self, ll, softhsm_lib, session, holder):
        copy = holder("CK_SESSION_HANDLE", ll.CK_SESSION_HANDLE_value(session))
        assert ll.CPKCS11Lib_C_GetSessionInfo(softhsm_lib, copy, ll.new_CK_SESSION_INFO()) == ll.CKR_OK

    def test_logout(self, ll, softhsm_lib, session, direct, softhsm):
        handle = ll.CK_SESSION_HANDLE_value(session)
        assert direct.login(handle, ll.CKU_USER, softhsm.user_pin) == ll.CKR_OK
        assert direct.session_state(handle) == ll.CKS_RW_USER_FUNCTIONS
        assert ll.CPKCS11Lib_C_Logout(softhsm_lib, session) == ll.CKR_OK
        assert direct.session_state(handle) == ll.CKS_RW_PUBLIC_SESSION

    @pytest.mark.parametrize("size_holder", ["CK_OBJECT_HANDLE", "CK_SESSION_HANDLE", "pointer"])
    def test_object_size_and_destroy(self, ll, softhsm_lib, session, direct, holder, size_holder):
        handle = direct.create_data_object(ll, ll.CK_SESSION_HANDLE_value(session), b"some data")
        obj = holder("CK_OBJECT_HANDLE", handle)
        rv, expected_size = direct.object_size(ll.CK_SESSION_HANDLE_value(session), handle)
        assert rv == ll.CKR_OK

        size = holder("CK_SESSION_HANDLE" if size_holder == "CK_SESSION_HANDLE" else "CK_OBJECT_HANDLE", 12345)
        size_arg = ll.CK_OBJECT_HANDLE_cast(size) if size_holder == "pointer" else size
        assert ll.CPKCS11Lib_C_GetObjectSize(softhsm_lib, session, obj, size_arg) == ll.CKR_OK
        value = (ll.CK_SESSION_HANDLE_value if size_holder == "CK_SESSION_HANDLE" else ll.CK_OBJECT_HANDLE_value)(size)
        assert value == expected_size != 12345
        assert ll.CPKCS11Lib_C_GetObjectSize(softhsm_lib, session, obj, None) == ll.CKR_ARGUMENTS_BAD

        assert ll.CPKCS11Lib_C_DestroyObject(softhsm_lib, session, obj) == ll.CKR_OK
        assert ll.CK_OBJECT_HANDLE_value(obj) == handle
        assert direct.object_size(ll.CK_SESSION_HANDLE_value(session), handle)[0] == ll.CKR_OBJECT_HANDLE_INVALID
        assert ll.CPKCS11Lib_C_DestroyObject(softhsm_lib, session, obj) == ll.CKR_OBJECT_HANDLE_INVALID
        assert ll.CPKCS11Lib_C_GetObjectSize(softhsm_lib, session, obj, size) == ll.CKR_OBJECT_HANDLE_INVALID

    def test_invalid_handle_zero_is_passed_on(self, ll, softhsm_lib, session, holder):
        invalid = holder("CK_OBJECT_HANDLE", ll.CK_INVALID_HANDLE)
        assert ll.CPKCS11Lib_C_DestroyObject(softhsm_lib, session, invalid) == ll.CKR_OBJECT_HANDLE_INVALID
        assert ll.CPKCS11Lib_C_CloseSession(softhsm_lib, holder("CK_SESSION_HANDLE")) == ll.CKR_SESSION_HANDLE_INVALID

    def test_proxy_classes(self, softhsm_lib, softhsm_slot):
        from pkcs11_lowlevel import LowLevel

        lib = LowLevel.CPKCS11Lib()
        lib.Duplicate(softhsm_lib)
        session = LowLevel.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(softhsm_slot, LowLevel.CKF_SERIAL_SESSION, session) == LowLevel.CKR_OK
        info = LowLevel.CK_SESSION_INFO()
        assert lib.C_GetSessionInfo(session, info) == LowLevel.CKR_OK
        assert info.slotID == softhsm_slot and info.state == LowLevel.CKS_RO_PUBLIC_SESSION
        assert lib.C_CloseSession(session) == LowLevel.CKR_OK
