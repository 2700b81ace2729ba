"""Information records: created zero-filled, read-only from Python, read
through member getters, version views and the text methods; filled by
C_GetInfo, C_GetSlotInfo, C_GetTokenInfo, C_GetSessionInfo and
C_GetMechanismInfo.

The fields without getters are written and read here through ctypes mirrors
of the structures laid over a record's address (a pointer object converts
to the address it holds)."""
import ctypes
import datetime
import gc
import re
import shutil
import subprocess
import sys
import weakref

import pytest

from pkcs11_lowlevel.LowLevel import CKR_CRYPTOKI_NOT_INITIALIZED

from support.constants import ULONG_MAX
from support.messages import message


c_ubyte, c_ulong = ctypes.c_ubyte, ctypes.c_ulong


class Mirror(ctypes.Structure):
    if sys.platform == "win32":
        _pack_ = 1


class VERSION(Mirror):
    _fields_ = [("major", c_ubyte), ("minor", c_ubyte)]


class INFO(Mirror):
    _fields_ = [("cryptokiVersion", VERSION), ("manufacturerID", c_ubyte * 32), ("flags", c_ulong),
                ("libraryDescription", c_ubyte * 32), ("libraryVersion", VERSION)]


class SLOT_INFO(Mirror):
    _fields_ = [("slotDescription", c_ubyte * 64), ("manufacturerID", c_ubyte * 32), ("flags", c_ulong),
                ("hardwareVersion", VERSION), ("firmwareVersion", VERSION)]


class TOKEN_INFO(Mirror):
    _fields_ = [("label", c_ubyte * 32), ("manufacturerID", c_ubyte * 32), ("model", c_ubyte * 16),
                ("serialNumber", c_ubyte * 16), ("flags", c_ulong)] + [
        (name, c_ulong) for name in (
            "ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount", "ulRwSessionCount", "ulMaxPinLen",
            "ulMinPinLen", "ulTotalPublicMemory", "ulFreePublicMemory", "ulTotalPrivateMemory",
            "ulFreePrivateMemory")] + [
        ("hardwareVersion", VERSION), ("firmwareVersion", VERSION), ("utcTime", c_ubyte * 16)]


class SESSION_INFO(Mirror):
    _fields_ = [("slotID", c_ulong), ("state", c_ulong), ("flags", c_ulong), ("ulDeviceError", c_ulong)]


class DATE(Mirror):
    _fields_ = [("year", c_ubyte * 4), ("month", c_ubyte * 2), ("day", c_ubyte * 2)]


class MECHANISM_INFO(Mirror):
    _fields_ = [("ulMinKeySize", c_ulong), ("ulMaxKeySize", c_ulong), ("flags", c_ulong)]


MIRRORS = {
    "CK_VERSION": VERSION, "CK_INFO": INFO, "CK_SLOT_INFO": SLOT_INFO, "CK_TOKEN_INFO": TOKEN_INFO,
    "CK_SESSION_INFO": SESSION_INFO, "CK_DATE": DATE, "CK_MECHANISM_INFO": MECHANISM_INFO,
}

# Per record, in the module's order: the members with a getter, then the
# methods; each class's functions end with new, delete, swigregister, swiginit.
RECORDS = {
    "CK_VERSION": (["major", "minor"], []),
    "CK_INFO": (["cryptokiVersion", "manufacturerID", "flags", "libraryDescription", "libraryVersion"],
                ["GetManufacturerID", "GetLibraryDescription", "GetLibraryVersion"]),
    "CK_SLOT_INFO": (["flags", "hardwareVersion", "firmwareVersion"],
                     ["GetSlotDescription", "GetManufacturerID", "GetHardwareVersion", "GetFirmwareVersion"]),
    "CK_TOKEN_INFO": (["flags", "ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount", "ulRwSessionCount",
                       "ulMaxPinLen", "ulMinPinLen", "ulTotalPublicMemory", "ulFreePublicMemory",
                       "ulTotalPrivateMemory", "ulFreePrivateMemory", "hardwareVersion", "firmwareVersion"],
                      ["GetLabel", "GetManufacturerID", "GetModel", "GetSerialNumber", "GetFirmwareVersion",
                       "GetUtcTime"]),
    "CK_SESSION_INFO": (["slotID", "state", "flags", "ulDeviceError"], []),
    "CK_DATE": ([], ["GetYear", "GetMonth", "GetDay"]),
    "CK_MECHANISM_INFO": (["ulMinKeySize", "ulMaxKeySize", "flags"], []),
}
VERSION_MEMBERS = {"cryptokiVersion", "libraryVersion", "hardwareVersion", "firmwareVersion"}
INTEGER_MEMBERS = [(record, member) for record, (members, _) in RECORDS.items() for member in members
                   if record != "CK_VERSION" and member not in VERSION_MEMBERS
                   and member not in ("manufacturerID", "libraryDescription")]


def address(obj):
    return int(getattr(obj, "this", obj))


def mirror(record, name):
    """The record's bytes seen as the ctypes structure of the same name."""
    return MIRRORS[name].from_address(address(record))


def raw_bytes(record, name):
    return ctypes.string_at(address(record), ctypes.sizeof(MIRRORS[name]))


def put(field, data):
    """Writes `data`, exactly as long as the ctypes array `field`, into it."""
    assert len(data) == len(field)
    ctypes.memmove(field, data, len(data))


@pytest.fixture
def new(ll):
    """new("CK_INFO") -> a new owning record (a plain pointer object)."""
    return lambda name: getattr(ll, "new_" + name)()


class TestCreation:
    @pytest.mark.parametrize("name", MIRRORS)
    def test_new_record_is_zero_filled_and_owned(self, new, name):
        record = new(name)
        assert raw_bytes(record, name) == bytes(ctypes.sizeof(MIRRORS[name]))
        assert record.own() is True
        assert re.fullmatch(r"<Swig Object of type '%s \*' at 0x[0-9a-f]+>" % name, repr(record))

    @pytest.mark.parametrize("name, member", INTEGER_MEMBERS)
    def test_integer_members_start_at_zero(self, ll, new, name, member):
        assert getattr(ll, "%s_%s_get" % (name, member))(new(name)) == 0

    @pytest.mark.parametrize("name, method, expected", [
        ("CK_INFO", "GetManufacturerID", "\0" * 32),
        ("CK_INFO", "GetLibraryDescription", "\0" * 32),
        ("CK_INFO", "GetLibraryVersion", "0.0"),
        ("CK_SLOT_INFO", "GetSlotDescription", "\0" * 64),
        ("CK_SLOT_INFO", "GetManufacturerID", "\0" * 32),
        ("CK_SLOT_INFO", "GetHardwareVersion", "0.00"),
        ("CK_SLOT_INFO", "GetFirmwareVersion", "0.00"),
        ("CK_TOKEN_INFO", "GetLabel", "\0" * 32),
        ("CK_TOKEN_INFO", "GetManufacturerID", "\0" * 32),
        ("CK_TOKEN_INFO", "GetModel", "\0" * 16),
        ("CK_TOKEN_INFO", "GetSerialNumber", "\0" * 16),
        ("CK_TOKEN_INFO", "GetFirmwareVersion", "0.00"),
        ("CK_TOKEN_INFO", "GetUtcTime", "\0" * 16),
        ("CK_DATE", "GetYear", ""),
        ("CK_DATE", "GetMonth", ""),
        ("CK_DATE", "GetDay", ""),
    ])
    def test_new_record_texts(self, ll, new, name, method, expected):
        assert getattr(ll, "%s_%s" % (name, method))(new(name)) == expected

    @pytest.mark.parametrize("name, member", [
        ("CK_INFO", "cryptokiVersion"), ("CK_INFO", "libraryVersion"),
        ("CK_SLOT_INFO", "hardwareVersion"), ("CK_SLOT_INFO", "firmwareVersion"),
        ("CK_TOKEN_INFO", "hardwareVersion"), ("CK_TOKEN_INFO", "firmwareVersion"),
    ])
    def test_new_record_versions(self, ll, new, name, member):
        record = new(name)  # kept alive: the view points into it
        view = getattr(ll, "%s_%s_get" % (name, member))(record)
        assert (ll.CK_VERSION_major_get(view), ll.CK_VERSION_minor_get(view)) == (0, 0)

    @pytest.mark.parametrize("name", MIRRORS)
    def test_delete(self, ll, new, name):
        record = new(name)
        assert getattr(ll, "delete_" + name)(record) is None
        assert record.own() is False
        assert getattr(ll, "delete_" + name)(None) is None

    @pytest.mark.parametrize("name", MIRRORS)
    def test_constructor_takes_no_arguments(self, ll, name):
        with pytest.raises(TypeError):
            getattr(ll, "new_" + name)(1)


class TestFunctionTable:
    def table(self, ll):
        return [name for name, value in vars(ll).items() if callable(value) and not isinstance(value, type)]

    @pytest.mark.parametrize("name", RECORDS)
    def test_functions_of_each_record_in_order(self, ll, name):
        members, methods = RECORDS[name]
        expected = (["%s_%s_get" % (name, m) for m in members] + ["%s_%s" % (name, m) for m in methods]
                    + ["new_" + name, "delete_" + name, name + "_swigregister", name + "_swiginit"])
        table = self.table(ll)
        block = [f for f in table if f in ("new_" + name, "delete_" + name) or f.startswith(name + "_")]
        assert block == expected
        start = table.index(expected[0])
        assert table[start:start + len(expected)] == expected

    def test_classes_stand_in_the_module_order(self, ll):
        table = self.table(ll)
        firsts = [table.index(f) for f in (
            "CK_SESSION_HANDLE_assign", "CK_OBJECT_HANDLE_assign", "CK_VERSION_major_get",
            "CK_INFO_cryptokiVersion_get", "CK_SLOT_INFO_flags_get", "CK_TOKEN_INFO_flags_get",
            "CK_SESSION_INFO_slotID_get", "CK_DATE_GetYear", "CK_MECHANISM_INFO_ulMinKeySize_get",
            "CPKCS11Lib_Load")]
        assert firsts == sorted(firsts)

    @pytest.mark.parametrize("name", RECORDS)
    def test_no_setters_and_no_getters_for_hidden_fields(self, ll, name):
        members, _ = RECORDS[name]
        assert [f for f in dir(ll) if f.startswith(name + "_") and f.endswith("_set")] == []
        hidden = {field for field, _ in MIRRORS[name]._fields_} - set(members)
        for field in hidden:
            assert not hasattr(ll, "%s_%s_get" % (name, field))

    @pytest.mark.parametrize("name, func", [
        ("CK_INFO", "CK_INFO_GetManufacturerID"),
        ("CK_TOKEN_INFO", "CK_TOKEN_INFO_flags_get"),
        ("CK_DATE", "CK_DATE_GetDay"),
    ])
    def test_one_argument_functions_take_the_object_itself(self, ll, new, name, func):
        # The interpreter checks the count of a one-argument function.
        record = new(name)
        getattr(ll, func)(record)
        for args in ((), (record, record)):
            with pytest.raises(TypeError, match="%s\\(\\) takes exactly one argument" % func):
                getattr(ll, func)(*args)


class TestReadOnly:
    @pytest.mark.parametrize("name, member", [(r, m) for r, (members, _) in RECORDS.items() for m in members])
    def test_proxy_members_cannot_be_set(self, name, member):
        from pkcs11_lowlevel import LowLevel

        record = getattr(LowLevel, name)()
        before = getattr(record, member)
        with pytest.raises(AttributeError):
            setattr(record, member, 1)
        if isinstance(before, int):
            assert getattr(record, member) == before

    def test_proxy_methods(self):
        from pkcs11_lowlevel import LowLevel

        info = LowLevel.CK_TOKEN_INFO()
        assert info.thisown is True
        assert info.GetLabel() == "\0" * 32
        assert info.flags == 0
        assert isinstance(info.firmwareVersion, LowLevel.CK_VERSION)
        assert LowLevel.CK_DATE().GetYear() == ""


TEXT_FIELDS = [
    ("CK_INFO", "GetManufacturerID", "manufacturerID"),
    ("CK_INFO", "GetLibraryDescription", "libraryDescription"),
    ("CK_SLOT_INFO", "GetSlotDescription", "slotDescription"),
    ("CK_SLOT_INFO", "GetManufacturerID", "manufacturerID"),
    ("CK_TOKEN_INFO", "GetLabel", "label"),
    ("CK_TOKEN_INFO", "GetManufacturerID", "manufacturerID"),
    ("CK_TOKEN_INFO", "GetModel", "model"),
    ("CK_TOKEN_INFO", "GetSerialNumber", "serialNumber"),
    ("CK_TOKEN_INFO", "GetUtcTime", "utcTime"),
]


def fill_every_byte(record, name, value):
    ctypes.memset(address(record), value, ctypes.sizeof(MIRRORS[name]))


class TestFixedFieldText:
    @pytest.mark.parametrize("name, method, field", TEXT_FIELDS)
    def test_each_method_reads_all_of_its_own_field(self, ll, new, name, method, field):
        record = new(name)
        fill_every_byte(record, name, ord("#"))  # the neighbouring fields
        target = getattr(mirror(record, name), field)
        text = (field * 64)[:len(target)]
        put(target, text.encode())
        assert getattr(ll, "%s_%s" % (name, method))(record) == text

    @pytest.mark.parametrize("data, expected", [
        # Blank padding stays: seven letters and 25 blanks give 32 characters.
        (b"SoftHSM" + b" " * 25, "SoftHSM" + " " * 25),
        # A NUL does not end the text.
        (b"ab\0cd" + b" " * 27, "ab\0cd" + " " * 27),
        (b"\0" * 31 + b"z", "\0" * 31 + "z"),
        # A byte that is not UTF-8 is dropped.
        (b"abcdefghijklmno\xffpqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234"),
        # A two-byte sequence is one character.
        ("café".encode() + b" " * 27, "café" + " " * 27),
        ("ПИН-код".encode() + b" " * 19, "ПИН-код" + " " * 19),
        # A sequence cut by the field's end is dropped.
        (b"a" * 31 + b"\xc3", "a" * 31),
        (b"\xff" * 32, ""),
    ])
    def test_label_rule(self, ll, new, data, expected):
        info = new("CK_TOKEN_INFO")
        put(mirror(info, "CK_TOKEN_INFO").label, data)
        assert ll.CK_TOKEN_INFO_GetLabel(info) == expected

    def test_text_methods_read_later_provider_writes(self, ll, new):
        info = new("CK_INFO")
        assert ll.CK_INFO_GetManufacturerID(info) == "\0" * 32
        put(mirror(info, "CK_INFO").manufacturerID, b"Vendor".ljust(32))
        assert ll.CK_INFO_GetManufacturerID(info) == "Vendor".ljust(32)


VERSION_METHODS = [
    ("CK_INFO", "GetLibraryVersion", "libraryVersion", "%d.%d"),
    ("CK_SLOT_INFO", "GetHardwareVersion", "hardwareVersion", "%d.%02d"),
    ("CK_SLOT_INFO", "GetFirmwareVersion", "firmwareVersion", "%d.%02d"),
    ("CK_TOKEN_INFO", "GetFirmwareVersion", "firmwareVersion", "%d.%02d"),
]


class TestVersionText:
    @pytest.mark.parametrize("name, method, field, _", VERSION_METHODS)
    @pytest.mark.parametrize("major, minor, unpadded, padded", [
        (0, 0, "0.0", "0.00"),
        (2, 4, "2.4", "2.04"),
        (3, 1, "3.1", "3.01"),
        (1, 5, "1.5", "1.05"),
        (2, 40, "2.40", "2.40"),
        (2, 100, "2.100", "2.100"),
        (255, 255, "255.255", "255.255"),
    ])
    def test_version_rule(self, ll, new, name, method, field, _, major, minor, unpadded, padded):
        record = new(name)
        fill_every_byte(record, name, 7)  # the other version fields
        version = getattr(mirror(record, name), field)
        version.major, version.minor = major, minor
        expected = unpadded if name == "CK_INFO" else padded
        assert getattr(ll, "%s_%s" % (name, method))(record) == expected

    def test_same_pair_reads_differently_in_info_and_slot_info(self, ll, new):
        info, slot = new("CK_INFO"), new("CK_SLOT_INFO")
        mirror(info, "CK_INFO").libraryVersion.major, mirror(info, "CK_INFO").libraryVersion.minor = 2, 4
        mirror(slot, "CK_SLOT_INFO").firmwareVersion.major = 2
        mirror(slot, "CK_SLOT_INFO").firmwareVersion.minor = 4
        assert ll.CK_INFO_GetLibraryVersion(info) == "2.4"
        assert ll.CK_SLOT_INFO_GetFirmwareVersion(slot) == "2.04"

    def test_token_hardware_version_has_only_a_view(self, ll):
        assert not hasattr(ll, "CK_TOKEN_INFO_GetHardwareVersion")
        assert not hasattr(ll, "CK_INFO_GetCryptokiVersion")


class TestDateText:
    @pytest.mark.parametrize("year, month, day, expected", [
        (b"\0" * 4, b"\0\0", b"\0\0", ("", "", "")),
        # Full fields: each text stops at its field's end.
        (b"2024", b"07", b"15", ("2024", "07", "15")),
        (b"20\0\0", b"7\0", b"\x001", ("20", "7", "")),
        (b"2\x0024", b"07", b"15", ("2", "07", "15")),
        (b"2\xff24", b"\xff7", b"1\xc3", ("224", "7", "1")),
        ("é".encode() + b"\0\0", b"01", b"01", ("é", "01", "01")),
    ])
    def test_date_rule(self, ll, new, year, month, day, expected):
        date = new("CK_DATE")
        fields = mirror(date, "CK_DATE")
        put(fields.year, year)
        put(fields.month, month)
        put(fields.day, day)
        assert (ll.CK_DATE_GetYear(date), ll.CK_DATE_GetMonth(date), ll.CK_DATE_GetDay(date)) == expected


class TestMembers:
    @pytest.mark.parametrize("name, member", INTEGER_MEMBERS)
    @pytest.mark.parametrize("value", [1, 0x80000001, ULONG_MAX])
    def test_integer_members_are_never_negative(self, ll, new, name, member, value):
        record = new(name)
        setattr(mirror(record, name), member, value)
        assert getattr(ll, "%s_%s_get" % (name, member))(record) == value

    def test_flags_top_bit_of_32(self, ll, new):
        info = new("CK_SLOT_INFO")
        mirror(info, "CK_SLOT_INFO").flags = 0x80000001
        assert ll.CK_SLOT_INFO_flags_get(info) == 2147483649

    @pytest.mark.parametrize("major, minor", [(0, 0), (2, 40), (255, 255)])
    def test_version_bytes(self, ll, new, major, minor):
        version = new("CK_VERSION")
        mirror(version, "CK_VERSION").major, mirror(version, "CK_VERSION").minor = major, minor
        assert (ll.CK_VERSION_major_get(version), ll.CK_VERSION_minor_get(version)) == (major, minor)

    @pytest.mark.parametrize("name, member", [
        ("CK_INFO", "cryptokiVersion"), ("CK_INFO", "libraryVersion"),
        ("CK_SLOT_INFO", "hardwareVersion"), ("CK_SLOT_INFO", "firmwareVersion"),
        ("CK_TOKEN_INFO", "hardwareVersion"), ("CK_TOKEN_INFO", "firmwareVersion"),
    ])
    def test_version_views_point_into_the_record(self, ll, new, name, member):
        from pkcs11_lowlevel import LowLevel

        record = new(name)
        view = getattr(ll, "%s_%s_get" % (name, member))(record)
        assert isinstance(view, LowLevel.CK_VERSION)
        assert view.this.own() is False
        assert address(view) == address(record) + getattr(MIRRORS[name], member).offset
        version = getattr(mirror(record, name), member)
        version.major, version.minor = 3, 14  # written after the view was taken
        assert (view.major, view.minor) == (3, 14)

    @pytest.mark.parametrize("name, member", [
        ("CK_INFO", "cryptokiVersion"), ("CK_SLOT_INFO", "hardwareVersion"), ("CK_TOKEN_INFO", "firmwareVersion"),
    ])
    def test_a_view_keeps_its_record_alive(self, name, member):
        from pkcs11_lowlevel import LowLevel

        record = getattr(LowLevel, name)()
        version = getattr(mirror(record, name), member)
        version.major, version.minor = 7, 9
        alive = weakref.ref(record)
        view = getattr(record, member)
        del record, version
        gc.collect()
        assert alive() is not None
        assert (view.major, view.minor) == (7, 9)
        del view
        gc.collect()
        assert alive() is None

    @pytest.mark.parametrize("member", ["manufacturerID", "libraryDescription"])
    def test_info_character_arrays_are_raw_pointers(self, ll, new, member):
        info = new("CK_INFO")
        pointer = getattr(ll, "CK_INFO_%s_get" % member)(info)
        assert re.fullmatch(r"<Swig Object of type 'unsigned char \*' at 0x[0-9a-f]+>", repr(pointer))
        assert pointer.own() is False
        assert int(pointer) == address(info) + getattr(INFO, member).offset


class TestArguments:
    @pytest.mark.parametrize("func, type_text", [
        ("CK_TOKEN_INFO_GetLabel", "CK_TOKEN_INFO *"),
        ("CK_INFO_GetManufacturerID", "CK_INFO *"),
        ("CK_INFO_flags_get", "CK_INFO *"),
        ("CK_SLOT_INFO_GetFirmwareVersion", "CK_SLOT_INFO *"),
        ("CK_SESSION_INFO_state_get", "CK_SESSION_INFO *"),
        ("CK_DATE_GetYear", "CK_DATE *"),
        ("CK_VERSION_major_get", "CK_VERSION *"),
        ("CK_MECHANISM_INFO_flags_get", "CK_MECHANISM_INFO *"),
    ])
    @pytest.mark.parametrize("arg", [None, 5, "x", "other record"])
    def test_record_argument(self, ll, new, func, type_text, arg):
        if arg == "other record":
            arg = new("CK_SLOT_INFO" if type_text != "CK_SLOT_INFO *" else "CK_TOKEN_INFO")
        with pytest.raises(TypeError) as e:
            getattr(ll, func)(arg)
        assert str(e.value) == message(func, 1, type_text)

    @pytest.mark.parametrize("call, func, argnum, type_text, error", [
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetInfo(lib, new("CK_TOKEN_INFO")),
         "CPKCS11Lib_C_GetInfo", 2, "CK_INFO *", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetInfo(lib, 0),
         "CPKCS11Lib_C_GetInfo", 2, "CK_INFO *", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetSlotInfo(lib, -1, new("CK_SLOT_INFO")),
         "CPKCS11Lib_C_GetSlotInfo", 2, "unsigned long", OverflowError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetSlotInfo(lib, 1.0, new("CK_SLOT_INFO")),
         "CPKCS11Lib_C_GetSlotInfo", 2, "unsigned long", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetSlotInfo(lib, 0, new("CK_INFO")),
         "CPKCS11Lib_C_GetSlotInfo", 3, "CK_SLOT_INFO *", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetTokenInfo(lib, ULONG_MAX + 1, new("CK_TOKEN_INFO")),
         "CPKCS11Lib_C_GetTokenInfo", 2, "unsigned long", OverflowError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetTokenInfo(lib, 0, new("CK_SLOT_INFO")),
         "CPKCS11Lib_C_GetTokenInfo", 3, "CK_TOKEN_INFO *", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetSessionInfo(lib, ll.new_CK_SESSION_HANDLE(), new("CK_INFO")),
         "CPKCS11Lib_C_GetSessionInfo", 3, "CK_SESSION_INFO *", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetMechanismInfo(lib, 0, "1", new("CK_MECHANISM_INFO")),
         "CPKCS11Lib_C_GetMechanismInfo", 3, "unsigned long", TypeError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetMechanismInfo(lib, 0, -1, new("CK_MECHANISM_INFO")),
         "CPKCS11Lib_C_GetMechanismInfo", 3, "unsigned long", OverflowError),
        (lambda ll, lib, new: ll.CPKCS11Lib_C_GetMechanismInfo(lib, 0, 1, new("CK_TOKEN_INFO")),
         "CPKCS11Lib_C_GetMechanismInfo", 4, "CK_MECHANISM_INFO *", TypeError),
    ])
    def test_library_method_arguments(self, ll, lib, new, call, func, argnum, type_text, error):
        with pytest.raises(error) as e:
            call(ll, lib, new)
        assert type(e.value) is error
        assert str(e.value) == message(func, argnum, type_text)

    @pytest.mark.parametrize("func, args", [
        ("CPKCS11Lib_C_GetInfo", ()),
        ("CPKCS11Lib_C_GetSlotInfo", (0,)),
        ("CPKCS11Lib_C_GetMechanismInfo", (0, 1)),
    ])
    def test_argument_counts(self, ll, lib, func, args):
        with pytest.raises(TypeError, match="^%s expected %d arguments, got %d$" % (
                func, {"CPKCS11Lib_C_GetInfo": 2, "CPKCS11Lib_C_GetSlotInfo": 3,
                       "CPKCS11Lib_C_GetMechanismInfo": 4}[func], len(args) + 1)):
            getattr(ll, func)(lib, *args)


NOT_LOADED_CALLS = [
    ("CK_INFO", lambda ll, lib, r: ll.CPKCS11Lib_C_GetInfo(lib, r)),
    ("CK_SLOT_INFO", lambda ll, lib, r: ll.CPKCS11Lib_C_GetSlotInfo(lib, 0, r)),
    ("CK_TOKEN_INFO", lambda ll, lib, r: ll.CPKCS11Lib_C_GetTokenInfo(lib, 0, r)),
    ("CK_SESSION_INFO", lambda ll, lib, r: ll.CPKCS11Lib_C_GetSessionInfo(lib, ll.new_CK_SESSION_HANDLE(), r)),
    ("CK_MECHANISM_INFO", lambda ll, lib, r: ll.CPKCS11Lib_C_GetMechanismInfo(lib, 0, 0x1080, r)),
]


@pytest.mark.parametrize("name, call", NOT_LOADED_CALLS)
def test_not_loaded_leaves_the_record_untouched(ll, lib, new, name, call):
    record = new(name)
    fill_every_byte(record, name, 0xA5)
    before = raw_bytes(record, name)
    assert call(ll, lib, record) == CKR_CRYPTOKI_NOT_INITIALIZED
    assert raw_bytes(record, name) == before
    assert call(ll, lib, None) == CKR_CRYPTOKI_NOT_INITIALIZED


def library_version():
    out = subprocess.run([shutil.which("softhsm2-util"), "--version"], check=True, capture_output=True, text=True)
    major, minor = out.stdout.strip().split(".")[:2]
    return int(major), int(minor)


def padded(version_text):
    """softhsm2-util prints versions as "%i.%i"; the slot and token records
    give "%d.%02d"."""
    major, minor = version_text.split(".")
    return "%d.%02d" % (int(major), int(minor))


class TestSoftHSM:
    def test_get_info(self, ll, softhsm_lib):
        info = ll.new_CK_INFO()
        assert ll.CPKCS11Lib_C_GetInfo(softhsm_lib, info) == ll.CKR_OK
        assert ll.CK_INFO_GetManufacturerID(info) == "SoftHSM".ljust(32)
        assert ll.CK_INFO_GetLibraryDescription(info).rstrip() != ""
        assert len(ll.CK_INFO_GetLibraryDescription(info)) == 32
        assert ll.CK_INFO_GetLibraryVersion(info) == "%d.%d" % library_version()
        version = ll.CK_INFO_libraryVersion_get(info)
        assert (version.major, version.minor) == library_version()
        assert ll.CK_INFO_cryptokiVersion_get(info).major >= 2
        assert ll.CK_INFO_flags_get(info) == 0

    def test_get_slot_info(self, ll, softhsm_lib, softhsm, softhsm_slot):
        expected = softhsm.show_slots()[softhsm_slot]["Slot info"]
        info = ll.new_CK_SLOT_INFO()
        hardware = ll.CK_SLOT_INFO_hardwareVersion_get(info)  # a view taken before the call
        assert ll.CPKCS11Lib_C_GetSlotInfo(softhsm_lib, softhsm_slot, info) == ll.CKR_OK
        assert ll.CK_SLOT_INFO_GetSlotDescription(info) == expected["Description"]
        assert len(expected["Description"]) == 64
        assert ll.CK_SLOT_INFO_GetManufacturerID(info) == expected["Manufacturer ID"]
        assert ll.CK_SLOT_INFO_GetHardwareVersion(info) == padded(expected["Hardware version"])
        assert ll.CK_SLOT_INFO_GetFirmwareVersion(info) == padded(expected["Firmware version"])
        assert "%d.%d" % (hardware.major, hardware.minor) == expected["Hardware version"]
        assert bool(ll.CK_SLOT_INFO_flags_get(info) & ll.CKF_TOKEN_PRESENT) == (expected["Token present"] == "yes")

    def test_get_token_info(self, ll, softhsm_lib, softhsm, softhsm_slot):
        expected = softhsm.show_slots()[softhsm_slot]["Token info"]
        info = ll.new_CK_TOKEN_INFO()
        assert ll.CPKCS11Lib_C_GetTokenInfo(softhsm_lib, softhsm_slot, info) == ll.CKR_OK
        assert ll.CK_TOKEN_INFO_GetLabel(info) == softhsm.label.ljust(32)
        assert ll.CK_TOKEN_INFO_GetLabel(info) == expected["Label"]
        assert ll.CK_TOKEN_INFO_GetManufacturerID(info) == expected["Manufacturer ID"]
        assert ll.CK_TOKEN_INFO_GetModel(info) == expected["Model"]
        assert ll.CK_TOKEN_INFO_GetSerialNumber(info) == expected["Serial number"]
        assert ll.CK_TOKEN_INFO_GetFirmwareVersion(info) == padded(expected["Firmware version"])
        hardware = ll.CK_TOKEN_INFO_hardwareVersion_get(info)
        assert "%d.%d" % (hardware.major, hardware.minor) == expected["Hardware version"]
        flags = ll.CK_TOKEN_INFO_flags_get(info)
        assert flags & ll.CKF_TOKEN_INITIALIZED and flags & ll.CKF_USER_PIN_INITIALIZED
        assert ll.CK_TOKEN_INFO_ulMinPinLen_get(info) <= len(softhsm.user_pin) <= ll.CK_TOKEN_INFO_ulMaxPinLen_get(info)

    def test_token_clock(self, ll, softhsm_lib, softhsm_slot):
        info = ll.new_CK_TOKEN_INFO()
        assert ll.CPKCS11Lib_C_GetTokenInfo(softhsm_lib, softhsm_slot, info) == ll.CKR_OK
        utc = ll.CK_TOKEN_INFO_GetUtcTime(info)
        assert re.fullmatch(r"\d{14}00", utc), utc
        token_time = datetime.datetime.strptime(utc[:14], "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
        assert abs(token_time - datetime.datetime.now(datetime.timezone.utc)) < datetime.timedelta(minutes=5)

    def test_get_mechanism_info(self, ll, softhsm_lib, softhsm_slot):
        info = ll.new_CK_MECHANISM_INFO()
        assert ll.CPKCS11Lib_C_GetMechanismInfo(softhsm_lib, softhsm_slot, ll.CKM_AES_KEY_GEN, info) == ll.CKR_OK
        # AES keys are 16 to 32 bytes long; the mechanism generates keys.
        assert (ll.CK_MECHANISM_INFO_ulMinKeySize_get(info), ll.CK_MECHANISM_INFO_ulMaxKeySize_get(info)) == (16, 32)
        assert ll.CK_MECHANISM_INFO_flags_get(info) & ll.CKF_GENERATE

    def test_provider_errors_come_back_as_codes(self, ll, softhsm_lib, softhsm, softhsm_slot):
        info = ll.new_CK_MECHANISM_INFO()
        assert ll.CPKCS11Lib_C_GetMechanismInfo(softhsm_lib, softhsm_slot, ll.CKM_VENDOR_DEFINED + 77, info) == \
            ll.CKR_MECHANISM_INVALID
        missing = max(softhsm.show_slots()) + 1
        assert ll.CPKCS11Lib_C_GetTokenInfo(softhsm_lib, missing, ll.new_CK_TOKEN_INFO()) == ll.CKR_SLOT_ID_INVALID
        assert ll.CPKCS11Lib_C_GetSlotInfo(softhsm_lib, missing, ll.new_CK_SLOT_INFO()) == ll.CKR_SLOT_ID_INVALID

    @pytest.mark.parametrize("call", [
        lambda ll, lib, slot: ll.CPKCS11Lib_C_GetInfo(lib, None),
        lambda ll, lib, slot: ll.CPKCS11Lib_C_GetSlotInfo(lib, slot, None),
        lambda ll, lib, slot: ll.CPKCS11Lib_C_GetTokenInfo(lib, slot, None),
        lambda ll, lib, slot: ll.CPKCS11Lib_C_GetMechanismInfo(lib, slot, ll.CKM_AES_KEY_GEN, None),
    ])
    def test_none_record_reaches_the_provider_as_null(self, ll, softhsm_lib, softhsm_slot, call):
        assert call(ll, softhsm_lib, softhsm_slot) == ll.CKR_ARGUMENTS_BAD

    def test_proxy_classes(self, softhsm_lib, softhsm_slot, softhsm):
        from pkcs11_lowlevel import LowLevel

        lib = LowLevel.CPKCS11Lib()
        lib.Duplicate(softhsm_lib)
        info = LowLevel.CK_TOKEN_INFO()
        assert lib.C_GetTokenInfo(softhsm_slot, info) == LowLevel.CKR_OK
        assert info.GetLabel().rstrip() == softhsm.label
        fields = mirror(info, "CK_TOKEN_INFO")
        assert (info.firmwareVersion.major, info.firmwareVersion.minor) == (
            fields.firmwareVersion.major, fields.firmwareVersion.minor)
        assert info.flags == fields.flags
        with pytest.raises(AttributeError):
            info.flags = 0

    def test_refill_overwrites(self, ll, softhsm_lib, softhsm_slot):
        info = ll.new_CK_TOKEN_INFO()
        fill_every_byte(info, "CK_TOKEN_INFO", 0xFF)
        assert ll.CPKCS11Lib_C_GetTokenInfo(softhsm_lib, softhsm_slot, info) == ll.CKR_OK
        first = ll.CK_TOKEN_INFO_GetLabel(info)
        assert ll.CPKCS11Lib_C_GetTokenInfo(softhsm_lib, softhsm_slot, info) == ll.CKR_OK
        assert ll.CK_TOKEN_INFO_GetLabel(info) == first

