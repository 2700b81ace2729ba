"""Objects: C_CreateObject, C_GetAttributeValue, C_SetAttributeValue,
C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal. Against the fake
provider: the templates as they arrive, what each method leaves in the
caller's lists and holders on success and on failure, and providers that
report more than they were offered. Against SoftHSM2: an object's whole life,
searches paged through C_FindObjects, values of several lengths and a
sensitive one."""
import textwrap
import uuid

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.LowLevel import CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED
from pkcs11_lowlevel.helpers import template

from fake import CK_UNAVAILABLE_INFORMATION
from support.builders import attribute
from support.constants import TOP_BIT, signed, ulong_bytes
from support.processes import calls, run_python


def contents(lst):
    return [(a.GetType(), bytes(a.GetBin())) for a in lst]


def entry(attr_type, value=None, length=None):
    """A template entry as the fake provider logs it."""
    if value is None:
        return "{type=0x%x pValue=null ulValueLen=0x%x}" % (attr_type, length or 0)
    return "{type=0x%x pValue=ptr ulValueLen=0x%x pValue[]=%s}" % (attr_type, len(value), value.hex())


@pytest.fixture
def session():
    holder = L.CK_SESSION_HANDLE()
    holder.assign(0x42)
    return holder


@pytest.fixture
def obj():
    holder = L.CK_OBJECT_HANDLE()
    holder.assign(0x99)
    return holder


SAMPLE = [(L.CKA_CLASS, L.CKO_DATA), (L.CKA_TOKEN, False), (L.CKA_LABEL, b"abc"), (L.CKA_VALUE, b"")]
SAMPLE_LOGGED = " ".join([entry(L.CKA_CLASS, ulong_bytes(L.CKO_DATA)), entry(L.CKA_TOKEN, b"\x00"),
                          entry(L.CKA_LABEL, b"abc"), entry(L.CKA_VALUE)])


class TestTemplatesGoingIn:
    """C_CreateObject, C_SetAttributeValue and C_FindObjectsInit."""

    CASES = {
        "C_CreateObject": (lambda ll, lib, s, o, t: ll.CPKCS11Lib_C_CreateObject(lib, s, t, o),
                           "C_CreateObject hSession=0x42 pTemplate=%s ulCount=0x%x%s phObject=ptr"),
        "C_SetAttributeValue": (lambda ll, lib, s, o, t: ll.CPKCS11Lib_C_SetAttributeValue(lib, s, o, t),
                                "C_SetAttributeValue hSession=0x42 hObject=0x99 pTemplate=%s ulCount=0x%x%s"),
        "C_FindObjectsInit": (lambda ll, lib, s, o, t: ll.CPKCS11Lib_C_FindObjectsInit(lib, s, t),
                              "C_FindObjectsInit hSession=0x42 pTemplate=%s ulCount=0x%x%s"),
    }

    @pytest.mark.parametrize("function", CASES)
    def test_template_reaches_the_provider(self, ll, fake_lib, fake, session, obj, function):
        call, logged = self.CASES[function]
        lst = template(SAMPLE)
        before = contents(lst)
        assert call(ll, fake_lib, session, obj, lst) == 0
        assert calls(fake, function) == [logged % ("ptr", 4, " " + SAMPLE_LOGGED)]
        assert fake.last_input(function + ".pTemplate[2]") == b"abc"
        assert contents(lst) == before

    @pytest.mark.parametrize("function", CASES)
    def test_empty_template_is_null_and_zero(self, ll, fake_lib, fake, session, obj, function):
        call, logged = self.CASES[function]
        assert call(ll, fake_lib, session, obj, L.ckattrlist()) == 0
        assert calls(fake, function) == [logged % ("null", 0, "")]

    @pytest.mark.parametrize("function", ["C_CreateObject", "C_SetAttributeValue"])
    def test_plain_list_accepted_and_unchanged(self, ll, fake_lib, fake, session, obj, function):
        call, logged = self.CASES[function]
        plain = [attribute(*p) for p in SAMPLE]
        assert call(ll, fake_lib, session, obj, plain) == 0
        assert calls(fake, function) == [logged % ("ptr", 4, " " + SAMPLE_LOGGED)]
        assert len(plain) == 4 and contents(plain) == contents(template(SAMPLE))

    @pytest.mark.parametrize("function, argnum", [("C_CreateObject", 3), ("C_SetAttributeValue", 4)])
    def test_by_value_template_refused(self, ll, fake_lib, fake, session, obj, function, argnum):
        call, _ = self.CASES[function]
        for wrong in ([attribute(1), 5], None, "abc", 7):
            with pytest.raises((TypeError, ValueError)) as e:
                call(ll, fake_lib, session, obj, wrong)
            assert str(e.value).endswith("in method 'CPKCS11Lib_%s', argument %d of type "
                                         "'std::vector< CK_ATTRIBUTE_SMART >'" % (function, argnum))
        assert calls(fake, function) == []

    def test_find_init_takes_only_a_ckattrlist(self, ll, fake_lib, fake, session):
        with pytest.raises(TypeError) as e:
            ll.CPKCS11Lib_C_FindObjectsInit(fake_lib, session, [attribute(1)])
        assert str(e.value) == ("in method 'CPKCS11Lib_C_FindObjectsInit', argument 3 of type "
                                "'std::vector< CK_ATTRIBUTE_SMART > &'")
        assert calls(fake, "C_FindObjectsInit") == []

    @pytest.mark.parametrize("function", CASES)
    def test_codes_and_not_loaded(self, ll, lib, fake, fake_path, session, obj, function):
        call, _ = self.CASES[function]
        lst = template(SAMPLE)
        assert call(ll, lib, session, obj, lst) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        for rv in (0xD1, TOP_BIT | 0xD1):
            fake.set_rv(function, rv)
            assert call(ll, lib, session, obj, lst) == signed(rv)
        assert obj.value() == 0x99

    def test_create_object_handle(self, ll, fake_lib, fake, session, obj):
        fake.set_out_ulong("C_CreateObject", 2 ** 32 + 3)
        assert ll.CPKCS11Lib_C_CreateObject(fake_lib, session, [attribute(L.CKA_CLASS, L.CKO_DATA)], obj) == 0
        assert obj.value() == 2 ** 32 + 3

    @pytest.mark.parametrize("writes, expected", [(False, 0x99), (True, 0x11)])
    def test_create_object_failure_stores_what_the_provider_left(self, ll, fake_lib, fake, session, obj, writes,
                                                                  expected):
        fake.set_rv("C_CreateObject", L.CKR_TEMPLATE_INCOMPLETE)
        fake.write_on_error("C_CreateObject", writes)
        assert ll.CPKCS11Lib_C_CreateObject(fake_lib, session, [], obj) == L.CKR_TEMPLATE_INCOMPLETE
        assert obj.value() == expected

    def test_create_object_holder_argument(self, ll, fake_lib, fake, session):
        with pytest.raises(ValueError) as e:
            ll.CPKCS11Lib_C_CreateObject(fake_lib, session, [], None)
        assert str(e.value) == ("invalid null reference in method 'CPKCS11Lib_C_CreateObject', "
                                "argument 4 of type 'CK_OBJECT_HANDLE &'")
        with pytest.raises(TypeError):
            ll.CPKCS11Lib_C_CreateObject(fake_lib, session, [], session)
        assert calls(fake, "C_CreateObject") == []


class TestGetAttributeValue:
    def get(self, ll, lib, session, obj, lst):
        return ll.CPKCS11Lib_C_GetAttributeValue(lib, session, obj, lst)

    def test_length_then_value_with_a_sensitive_attribute(self, ll, fake_lib, fake, session, obj):
        fake.set_attribute(L.CKA_VALUE, b"\x01\x02\x03\x04")
        fake.set_attribute_sensitive(L.CKA_PRIVATE_EXPONENT)
        lst = template([(L.CKA_VALUE, b""), (L.CKA_PRIVATE_EXPONENT, b"")])
        assert self.get(ll, fake_lib, session, obj, lst) == L.CKR_ATTRIBUTE_SENSITIVE
        assert contents(lst) == [(L.CKA_VALUE, bytes(4)), (L.CKA_PRIVATE_EXPONENT, b"")]
        assert self.get(ll, fake_lib, session, obj, lst) == L.CKR_ATTRIBUTE_SENSITIVE
        assert contents(lst) == [(L.CKA_VALUE, b"\x01\x02\x03\x04"), (L.CKA_PRIVATE_EXPONENT, b"")]
        assert calls(fake, "C_GetAttributeValue") == [
            "C_GetAttributeValue hSession=0x42 hObject=0x99 pTemplate=ptr ulCount=0x2 %s %s" % (
                entry(L.CKA_VALUE), entry(L.CKA_PRIVATE_EXPONENT)),
            "C_GetAttributeValue hSession=0x42 hObject=0x99 pTemplate=ptr ulCount=0x2 %s %s" % (
                entry(L.CKA_VALUE, bytes(4)), entry(L.CKA_PRIVATE_EXPONENT))]

    def test_presized_value_is_cut_to_the_returned_length(self, ll, fake_lib, fake, session, obj):
        fake.set_attribute(L.CKA_ID, bytes(range(20)))
        a = L.CK_ATTRIBUTE_SMART()
        a.SetType(L.CKA_ID)
        a.Reserve(1024)
        lst = L.ckattrlist([a])
        assert self.get(ll, fake_lib, session, obj, lst) == 0
        assert contents(lst) == [(L.CKA_ID, bytes(range(20)))]

    def test_every_entry_is_read_back_whatever_the_code(self, ll, fake_lib, fake, session, obj):
        fake.set_attribute(L.CKA_ID, b"12345")
        fake.set_attribute(L.CKA_SUBJECT, b"subject")
        lst = template([(L.CKA_LABEL, b""), (0x8000_1234, b""), (L.CKA_ID, b"abc"), (L.CKA_SUBJECT, b"x" * 9)])
        assert self.get(ll, fake_lib, session, obj, lst) == L.CKR_ATTRIBUTE_TYPE_INVALID
        # Answered, invalid (emptied, type kept), too short (marked
        # unavailable: emptied), big enough (cut to its length).
        assert contents(lst) == [(L.CKA_LABEL, bytes(8)), (0x8000_1234, b""), (L.CKA_ID, b""),
                                 (L.CKA_SUBJECT, b"subject")]

    @pytest.mark.parametrize("rv", [L.CKR_SESSION_HANDLE_INVALID, L.CKR_OBJECT_HANDLE_INVALID, TOP_BIT | 0x9])
    def test_rejected_call_leaves_every_value(self, ll, fake_lib, fake, session, obj, rv):
        fake.set_rv("C_GetAttributeValue", rv)
        lst = template([(L.CKA_LABEL, b"keep"), (L.CKA_VALUE, b""), (L.CKA_ID, b"\x00" * 3)])
        before = contents(lst)
        assert self.get(ll, fake_lib, session, obj, lst) == signed(rv)
        assert contents(lst) == before

    def test_empty_list(self, ll, fake_lib, fake, session, obj):
        lst = L.ckattrlist()
        assert self.get(ll, fake_lib, session, obj, lst) == 0
        assert calls(fake, "C_GetAttributeValue") == [
            "C_GetAttributeValue hSession=0x42 hObject=0x99 pTemplate=null ulCount=0x0"]
        assert len(lst) == 0

    @pytest.mark.parametrize("offered, claim, expected", [
        (b"\x00" * 4, 100, bytes(100)),            # more than the buffer: zeros, ready to offer again
        (b"\x00" * 4, CK_UNAVAILABLE_INFORMATION, b""),
        (b"", 6, bytes(6)),                        # a length query: that many zeros
        (b"\x00" * 4, 2, b"\x05\x06"),             # fewer than the buffer: that many bytes of it
    ])
    def test_provider_lengths(self, ll, fake_lib, fake, session, obj, offered, claim, expected):
        fake.set_attribute(L.CKA_VALUE, b"\x05\x06\x07\x08")
        fake.set_attribute_claimed_len(L.CKA_VALUE, claim)
        lst = template([(L.CKA_VALUE, offered)])
        self.get(ll, fake_lib, session, obj, lst)
        assert contents(lst) == [(L.CKA_VALUE, expected)]

    @pytest.mark.fresh_interpreter
    def test_length_no_memory_can_hold_is_a_memory_error(self, fake_path):
        out = run_python(textwrap.dedent("""
            from pkcs11_lowlevel import LowLevel as L
            from fake import FakeProvider
            fake = FakeProvider(%r)
            fake.set_attribute(L.CKA_VALUE, b"v")
            fake.set_attribute_claimed_len(L.CKA_VALUE, %d)
            lib = L.CPKCS11Lib()
            assert lib.Load(%r) == 0
            a, b = L.CK_ATTRIBUTE_SMART(), L.CK_ATTRIBUTE_SMART()
            a.SetBin(L.CKA_LABEL, b"old"); b.SetType(L.CKA_VALUE)
            lst = L.ckattrlist([a, b])
            h, o = L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE()
            try:
                lib.C_GetAttributeValue(h, o, lst)
            except MemoryError:
                print("MemoryError", [(x.GetType(), bytes(x.GetBin())) for x in lst])
            lib.Unload()
            """ % (fake_path, TOP_BIT, fake_path)))
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines()[0] == "MemoryError [(3, b'old'), (17, b'')]"

    def test_argument_errors_and_not_loaded(self, ll, lib, fake, session, obj):
        lst = template([(L.CKA_LABEL, b"keep")])
        assert self.get(ll, lib, session, obj, lst) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert contents(lst) == [(L.CKA_LABEL, b"keep")]
        for wrong, error, prefix in (([attribute(3)], TypeError, ""), (None, ValueError, "invalid null reference "),
                                     (L.ckulonglist(), TypeError, "")):
            with pytest.raises(error) as e:
                self.get(ll, lib, session, obj, wrong)
            assert str(e.value) == ("%sin method 'CPKCS11Lib_C_GetAttributeValue', argument 4 of type "
                                    "'std::vector< CK_ATTRIBUTE_SMART > &'" % prefix)
        with pytest.raises(TypeError) as e:
            self.get(ll, lib, session, session, lst)
        assert str(e.value) == "in method 'CPKCS11Lib_C_GetAttributeValue', argument 3 of type 'CK_OBJECT_HANDLE'"


class TestFindObjects:
    def find(self, ll, lib, session, lst):
        return ll.CPKCS11Lib_C_FindObjects(lib, session, lst)

    def test_list_size_is_the_maximum(self, ll, fake_lib, fake, session):
        fake.set_ulongs("C_FindObjects", [0x10, 0x20, 2 ** 32 + 0x30])
        lst = L.ckulonglist(10)
        assert self.find(ll, fake_lib, session, lst) == 0
        assert list(lst) == [0x10, 0x20, 2 ** 32 + 0x30]
        assert self.find(ll, fake_lib, session, lst) == 0       # asks for at most 3: none left
        assert list(lst) == []
        assert self.find(ll, fake_lib, session, lst) == CKR_ARGUMENTS_BAD
        assert [line.split()[3] for line in calls(fake, "C_FindObjects")] == [
            "ulMaxObjectCount=0xa", "ulMaxObjectCount=0x3"]
        assert calls(fake, "C_FindObjects")[0] == (
            "C_FindObjects hSession=0x42 phObject=ptr ulMaxObjectCount=0xa pulObjectCount=ptr")

    def test_paging(self, ll, fake_lib, fake, session):
        handles = list(range(100, 107))
        fake.set_ulongs("C_FindObjects", handles)
        lst, pages = L.ckulonglist(), []
        while True:
            lst.resize(3)
            assert self.find(ll, fake_lib, session, lst) == 0
            if not len(lst):
                break
            pages.append(list(lst))
        assert pages == [[100, 101, 102], [103, 104, 105], [106]]
        assert ll.CPKCS11Lib_C_FindObjectsFinal(fake_lib, session) == 0
        assert calls(fake, "C_FindObjectsFinal") == ["C_FindObjectsFinal hSession=0x42"]

    @pytest.mark.parametrize("claim, size, expected", [
        (50, 2, [1, 2]),
        (CK_UNAVAILABLE_INFORMATION, 2, [1, 2]),
        (5, 10, [1, 2, 3, 0, 0]),     # claims more than it wrote: the rest of the buffer is zero
        (1, 10, [1]),
    ])
    def test_found_count_never_reads_past_the_buffer(self, ll, fake_lib, fake, session, claim, size, expected):
        fake.set_ulongs("C_FindObjects", [1, 2, 3])
        fake.set_claimed_len("C_FindObjects", claim)
        lst = L.ckulonglist(size)
        assert self.find(ll, fake_lib, session, lst) == 0
        assert list(lst) == expected

    @pytest.mark.parametrize("rv", [L.CKR_OPERATION_NOT_INITIALIZED, TOP_BIT | 2])
    def test_failure_empties_the_list(self, ll, fake_lib, fake, session, rv):
        fake.set_ulongs("C_FindObjects", [1, 2, 3])
        fake.set_rv("C_FindObjects", rv)
        fake.write_on_error("C_FindObjects")
        lst = L.ckulonglist([7, 7])
        assert self.find(ll, fake_lib, session, lst) == signed(rv)
        assert list(lst) == []

    def test_argument_errors_and_not_loaded(self, ll, lib, fake, session):
        lst = L.ckulonglist([5, 6])
        assert self.find(ll, lib, session, lst) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert list(lst) == [5, 6]
        assert ll.CPKCS11Lib_C_FindObjectsFinal(lib, session) == CKR_CRYPTOKI_NOT_INITIALIZED
        with pytest.raises(ValueError) as e:
            self.find(ll, lib, session, None)
        assert str(e.value) == ("invalid null reference in method 'CPKCS11Lib_C_FindObjects', "
                                "argument 3 of type 'std::vector< unsigned long > &'")
        with pytest.raises(TypeError):
            self.find(ll, lib, session, [1, 2])


class TestSoftHSM:
    @pytest.fixture
    def user_session(self, ll, lib, softhsm):
        assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
        session = L.CK_SESSION_HANDLE()
        assert ll.CPKCS11Lib_C_OpenSession(lib, softhsm.token_slot(), L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION,
                                           session) == 0
        assert ll.CPKCS11Lib_C_Login(lib, session, L.CKU_USER, softhsm.user_pin.encode()) == 0
        yield lib, session
        ll.CPKCS11Lib_C_CloseSession(lib, session)

    def read(self, ll, lib, session, handle, *types):
        """Two calls: lengths, then values. Returns (code, {type: bytes})."""
        lst = template([(t, b"") for t in types])
        ll.CPKCS11Lib_C_GetAttributeValue(lib, session, handle, lst)
        rv = ll.CPKCS11Lib_C_GetAttributeValue(lib, session, handle, lst)
        return rv, dict(contents(lst))

    def find_all(self, ll, lib, session, search, page):
        assert ll.CPKCS11Lib_C_FindObjectsInit(lib, session, search) == 0
        found, lst, pages = [], L.ckulonglist(), 0
        while True:
            lst.resize(page)
            assert ll.CPKCS11Lib_C_FindObjects(lib, session, lst) == 0
            if not len(lst):
                break
            assert len(lst) <= page
            found += list(lst)
            pages += 1
        assert ll.CPKCS11Lib_C_FindObjectsFinal(lib, session) == 0
        return found, pages

    def test_object_life(self, ll, user_session):
        lib, session = user_session
        label = ("objects-%s" % uuid.uuid4().hex).encode()
        values = [b"", b"\x00", b"v" * 16, bytes(range(256)) * 3, b"\xff" * 5000]
        handles = []
        for value in values:
            handle = L.CK_OBJECT_HANDLE()
            # A plain Python list is a template too.
            assert ll.CPKCS11Lib_C_CreateObject(lib, session, [
                attribute(L.CKA_CLASS, L.CKO_DATA), attribute(L.CKA_TOKEN, False), attribute(L.CKA_LABEL, label),
                attribute(L.CKA_VALUE, value)], handle) == 0
            handles.append(handle.value())
        assert len(set(handles)) == len(values)

        search = template([(L.CKA_LABEL, label)])
        found, pages = self.find_all(ll, lib, session, search, 2)
        assert sorted(found) == sorted(handles) and pages == 3
        assert contents(search) == [(L.CKA_LABEL, label)]

        for number, value in zip(handles, values):
            holder = L.CK_OBJECT_HANDLE()
            holder.assign(number)
            rv, got = self.read(ll, lib, session, holder, L.CKA_VALUE, L.CKA_LABEL, L.CKA_CLASS, L.CKA_TOKEN)
            assert rv == 0
            assert got == {L.CKA_VALUE: value, L.CKA_LABEL: label, L.CKA_CLASS: ulong_bytes(L.CKO_DATA),
                           L.CKA_TOKEN: b"\x00"}
            size = L.CK_OBJECT_HANDLE()
            assert ll.CPKCS11Lib_C_GetObjectSize(lib, session, holder, size) == 0

        first = L.CK_OBJECT_HANDLE()
        first.assign(handles[0])
        assert ll.CPKCS11Lib_C_SetAttributeValue(lib, session, first, [attribute(L.CKA_LABEL, b"renamed")]) == 0
        assert self.read(ll, lib, session, first, L.CKA_LABEL) == (0, {L.CKA_LABEL: b"renamed"})
        assert sorted(self.find_all(ll, lib, session, search, 10)[0]) == sorted(handles[1:])

        for number in handles:
            holder = L.CK_OBJECT_HANDLE()
            holder.assign(number)
            assert ll.CPKCS11Lib_C_DestroyObject(lib, session, holder) == 0
        assert self.find_all(ll, lib, session, search, 10) == ([], 0)
        lst = template([(L.CKA_LABEL, b"keep")])
        assert ll.CPKCS11Lib_C_GetAttributeValue(lib, session, first, lst) == L.CKR_OBJECT_HANDLE_INVALID
        assert contents(lst) == [(L.CKA_LABEL, b"keep")]

    def test_sensitive_secret_key(self, ll, user_session):
        lib, session = user_session
        key = L.CK_OBJECT_HANDLE()
        secret = bytes(range(1, 17))
        assert ll.CPKCS11Lib_C_CreateObject(lib, session, template([
            (L.CKA_CLASS, L.CKO_SECRET_KEY), (L.CKA_KEY_TYPE, L.CKK_GENERIC_SECRET), (L.CKA_TOKEN, False),
            (L.CKA_SENSITIVE, True), (L.CKA_VALUE, secret), (L.CKA_LABEL, b"secret")]), key) == 0
        try:
            rv, got = self.read(ll, lib, session, key, L.CKA_VALUE, L.CKA_VALUE_LEN, L.CKA_SENSITIVE,
                                L.CKA_LABEL)
            assert rv == L.CKR_ATTRIBUTE_SENSITIVE
            assert got == {L.CKA_VALUE: b"", L.CKA_VALUE_LEN: ulong_bytes(16), L.CKA_SENSITIVE: b"\x01",
                           L.CKA_LABEL: b"secret"}
            # An invalid session handle: SoftHSM2 rejects the call, nothing changes.
            bad = L.CK_SESSION_HANDLE()
            bad.assign(0xDEAD)
            lst = template([(L.CKA_LABEL, b"keep"), (L.CKA_VALUE, b"")])
            assert ll.CPKCS11Lib_C_GetAttributeValue(lib, bad, key, lst) == L.CKR_SESSION_HANDLE_INVALID
            assert contents(lst) == [(L.CKA_LABEL, b"keep"), (L.CKA_VALUE, b"")]
        finally:
            assert ll.CPKCS11Lib_C_DestroyObject(lib, session, key) == 0
