"""ctypes handle on the fake PKCS#11 provider (tests/providers/fake_provider.c).

The module under test loads the same library by path, so both share one
instance: a test steers the provider here, makes its calls through the
module, and reads back the log and the bytes the provider received. The
library is opened with PyDLL so that steering calls, like the module's own
calls, run with the interpreter lock held.

Function names are the PKCS#11 names ("C_Sign"); a setter given a name it
does not apply to raises ValueError.
"""
import ctypes
import os

from support.interfaces import CK_ULONG, CK_VERSION, _Record

CK_UNAVAILABLE_INFORMATION = (1 << (8 * ctypes.sizeof(CK_ULONG))) - 1
# The names of the interfaces the fake offers (set_interfaces), and the
# name of its vendor interface.
INTERFACES = ("3.2", "3.0", "2.40", "vendor")
VENDOR_INTERFACE = b"Fake Vendor Interface"


class CK_INFO(_Record):
    _fields_ = [
        ("cryptokiVersion", CK_VERSION),
        ("manufacturerID", ctypes.c_char * 32),
        ("flags", CK_ULONG),
        ("libraryDescription", ctypes.c_char * 32),
        ("libraryVersion", CK_VERSION),
    ]


class CK_SLOT_INFO(_Record):
    _fields_ = [
        ("slotDescription", ctypes.c_char * 64),
        ("manufacturerID", ctypes.c_char * 32),
        ("flags", CK_ULONG),
        ("hardwareVersion", CK_VERSION),
        ("firmwareVersion", CK_VERSION),
    ]


class CK_TOKEN_INFO(_Record):
    _fields_ = [
        ("label", ctypes.c_char * 32),
        ("manufacturerID", ctypes.c_char * 32),
        ("model", ctypes.c_char * 16),
        ("serialNumber", ctypes.c_char * 16),
        ("flags", CK_ULONG),
        ("ulMaxSessionCount", CK_ULONG),
        ("ulSessionCount", CK_ULONG),
        ("ulMaxRwSessionCount", CK_ULONG),
        ("ulRwSessionCount", CK_ULONG),
        ("ulMaxPinLen", CK_ULONG),
        ("ulMinPinLen", CK_ULONG),
        ("ulTotalPublicMemory", CK_ULONG),
        ("ulFreePublicMemory", CK_ULONG),
        ("ulTotalPrivateMemory", CK_ULONG),
        ("ulFreePrivateMemory", CK_ULONG),
        ("hardwareVersion", CK_VERSION),
        ("firmwareVersion", CK_VERSION),
        ("utcTime", ctypes.c_char * 16),
    ]


class CK_SESSION_INFO(_Record):
    _fields_ = [("slotID", CK_ULONG), ("state", CK_ULONG), ("flags", CK_ULONG), ("ulDeviceError", CK_ULONG)]


class CK_MECHANISM_INFO(_Record):
    _fields_ = [("ulMinKeySize", CK_ULONG), ("ulMaxKeySize", CK_ULONG), ("flags", CK_ULONG)]


_SIGNATURES = {
    "fake_reset": (None, []),
    "fake_set_rv": (ctypes.c_int, [ctypes.c_char_p, CK_ULONG]),
    "fake_set_rv_on_call": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, CK_ULONG]),
    "fake_set_write_on_error": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    "fake_set_null_function_list": (None, [ctypes.c_int]),
    "fake_set_null_entry": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    "fake_set_output": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
    "fake_set_claimed_len": (ctypes.c_int, [ctypes.c_char_p, CK_ULONG]),
    "fake_set_claimed_len_on_call": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, CK_ULONG]),
    "fake_clear_claimed_len": (ctypes.c_int, [ctypes.c_char_p]),
    "fake_set_ulongs": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(CK_ULONG), ctypes.c_int]),
    "fake_set_record": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
    "fake_set_early_record": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "fake_set_out_ulong": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, CK_ULONG]),
    "fake_set_attribute": (ctypes.c_int, [CK_ULONG, ctypes.c_char_p, ctypes.c_int]),
    "fake_set_attribute_sensitive": (ctypes.c_int, [CK_ULONG]),
    "fake_set_attribute_claimed_len": (ctypes.c_int, [CK_ULONG, CK_ULONG]),
    "fake_track_operations": (None, [ctypes.c_int]),
    "fake_operation_active": (ctypes.c_int, [ctypes.c_char_p]),
    "fake_log": (ctypes.c_char_p, []),
    "fake_call_count": (ctypes.c_int, [ctypes.c_char_p]),
    "fake_last_input": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
    "fake_set_interfaces": (ctypes.c_int, [ctypes.c_char_p]),
    "fake_set_interface_flags": (ctypes.c_int, [ctypes.c_char_p, CK_ULONG]),
    "fake_set_interface_null_list": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    "fake_set_null_interface": (None, [ctypes.c_int]),
    "fake_accept_reserved": (None, [ctypes.c_int]),
    "fake_set_function_list_version": (None, [ctypes.c_int, ctypes.c_int]),
    "fake_set_guarded_function_list": (ctypes.c_int, [ctypes.c_int]),
    "fake_set_message_output": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
}


def _name(function):
    return function.encode("ascii")


class FakeProvider:
    """The fake provider at `path`, reset to its defaults."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._lib = ctypes.PyDLL(self.path)
        for symbol, (restype, argtypes) in _SIGNATURES.items():
            f = getattr(self._lib, symbol)
            f.restype = restype
            f.argtypes = argtypes
        self.reset()

    def _call(self, symbol, *args):
        result = getattr(self._lib, symbol)(*args)
        if result < 0:
            raise ValueError("%s%r rejected by the fake provider" % (symbol, args))
        return result

    def reset(self):
        """Every behaviour back to default; log, counters and inputs cleared; not initialised."""
        self._lib.fake_reset()

    def set_rv(self, function, rv, call=None):
        """Force the code `function` returns: on every call, or only on call number `call` (1-based)."""
        if call is None:
            self._call("fake_set_rv", _name(function), rv)
        else:
            self._call("fake_set_rv_on_call", _name(function), call, rv)

    def write_on_error(self, function, on=True):
        """Whether a call with a forced error still writes its outputs."""
        self._call("fake_set_write_on_error", _name(function), int(on))

    def null_function_list(self, on=True):
        """C_GetFunctionList answers CKR_OK with a null list."""
        self._lib.fake_set_null_function_list(int(on))

    def null_entry(self, function, on=True):
        """The function list that C_GetFunctionList hands out from now on has a
        null pointer in `function`'s entry (or, with on=False, its own again)."""
        self._call("fake_set_null_entry", _name(function), int(on))

    def track_operations(self, on=True):
        """Operations tracked as PKCS#11 has them: an Init answers
        CKR_OPERATION_ACTIVE while one of its kind is active, the other calls
        CKR_OPERATION_NOT_INITIALIZED while none is; the single-part call and
        the Final end it on any answer but CKR_BUFFER_TOO_SMALL and a successful
        length query. Off by default; a reset turns it off."""
        self._lib.fake_track_operations(int(on))

    def operation_active(self, function):
        """Whether the operation `function` belongs to ("C_SignInit", "C_Sign", ...) is active."""
        return bool(self._call("fake_operation_active", _name(function)))

    def set_output(self, function, data):
        """The bytes a byte-output function produces (C_GenerateRandom repeats them)."""
        data = bytes(data)
        self._call("fake_set_output", _name(function), data, len(data))

    def set_claimed_len(self, function, length, call=None):
        """The length or count written back whatever the truth: on every call, or only on
        call number `call` (1-based); None stops every claim."""
        if length is None:
            self._call("fake_clear_claimed_len", _name(function))
        elif call is None:
            self._call("fake_set_claimed_len", _name(function), length)
        else:
            self._call("fake_set_claimed_len_on_call", _name(function), call, length)

    def set_ulongs(self, function, values):
        """Slots (C_GetSlotList), mechanisms (C_GetMechanismList) or found handles (C_FindObjects)."""
        values = list(values)
        array = (CK_ULONG * max(len(values), 1))(*values)
        self._call("fake_set_ulongs", _name(function), array, len(values))

    def set_record(self, function, record, calls=None):
        """Raw bytes (or one of the record classes above) written by an information function:
        on every call, or with `calls`, on the first `calls` calls since the reset only (later
        ones write the record set without `calls`)."""
        data = bytes(record)
        if calls is None:
            return self._call("fake_set_record", _name(function), data, len(data))
        return self._call("fake_set_early_record", _name(function), calls, data, len(data))

    def set_out_ulong(self, function, value, which=0):
        """The handle (size, slot) a function writes; which=1 is C_GenerateKeyPair's private key."""
        self._call("fake_set_out_ulong", _name(function), which, value)

    def set_attribute(self, attribute_type, value):
        """The value C_GetAttributeValue returns for a type; None makes the type invalid."""
        if value is None:
            self._call("fake_set_attribute", attribute_type, None, -1)
        else:
            value = bytes(value)
            self._call("fake_set_attribute", attribute_type, value, len(value))

    def set_attribute_sensitive(self, attribute_type):
        self._call("fake_set_attribute_sensitive", attribute_type)

    def set_attribute_claimed_len(self, attribute_type, length):
        """The ulValueLen written for the type, whatever the buffer offered."""
        self._call("fake_set_attribute_claimed_len", attribute_type, length)

    def log(self):
        """The calls received since the reset, one line each, in order."""
        return self._lib.fake_log().decode("ascii").splitlines()

    def call_count(self, function):
        return self._call("fake_call_count", _name(function))

    def last_input(self, key):
        """Bytes the last call received under "<function>.<argument>", or None.

        Keys: "C_Login.pPin", "C_InitToken.pLabel", "C_Encrypt.pData",
        "C_CreateObject.pTemplate[0]", "C_EncryptInit.pParameter",
        "C_EncryptInit.pParameter.pIv", and likewise for every argument name.
        """
        k = key.encode("ascii")
        n = self._lib.fake_last_input(k, None, 0)
        if n < 0:
            return None
        buf = ctypes.create_string_buffer(max(n, 1))
        self._lib.fake_last_input(k, buf, n)
        return buf.raw[:n]

    # ---- interfaces (C_GetInterfaceList, C_GetInterface) ----

    def set_interfaces(self, *names):
        """The interfaces offered, in the order listed and preferred, from
        INTERFACES: by default all four, "3.2" first; none offers none."""
        self._call("fake_set_interfaces", ",".join(names).encode("ascii"))

    def set_interface_flags(self, name, flags):
        """An interface's flags (by default CKF_INTERFACE_FORK_SAFE on "3.0"
        and "2.40", none on "3.2" and "vendor")."""
        self._call("fake_set_interface_flags", name.encode("ascii"), flags)

    def null_interface_list(self, name, on=True):
        """The interface is handed out with a null pFunctionList."""
        self._call("fake_set_interface_null_list", name.encode("ascii"), int(on))

    def null_interface(self, on=True):
        """C_GetInterface answers CKR_OK with a null interface."""
        self._lib.fake_set_null_interface(int(on))

    def accept_reserved(self, on=True):
        """C_Initialize takes a parameter string in pReserved (kept as the
        input "C_Initialize.pReserved"); by default it refuses one with
        CKR_ARGUMENTS_BAD."""
        self._lib.fake_accept_reserved(int(on))

    def function_list_version(self, major, minor):
        """The version C_GetFunctionList's list claims; it has 68 entries whatever it says."""
        self._lib.fake_set_function_list_version(major, minor)

    def guarded_function_list(self, on=True):
        """C_GetFunctionList's list ends where a page does, and the next page
        cannot be read: whoever reads a 69th entry crashes."""
        self._call("fake_set_guarded_function_list", int(on))

    def set_message_output(self, what, data):
        """The pattern an encryption writes through its parameter record:
        what="iv", the IV (nonce) bits a generator makes past the fixed ones;
        what="tag", the tag (MAC). Repeated to the length the record gives."""
        data = bytes(data)
        self._call("fake_set_message_output", what.encode("ascii"), data, len(data))
