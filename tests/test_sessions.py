"""PINs and login: C_Login, C_InitPIN and C_SetPIN against the fake provider
(how each PIN form reaches the provider, codes passed back unchanged), and a
token's whole PIN life cycle on SoftHSM2: initialised through the module,
user PIN set by the security officer, changed by the user, checked by
logging in."""
import shutil
import subprocess

import pytest

from pkcs11_lowlevel.LowLevel import CKR_CRYPTOKI_NOT_INITIALIZED

from support.constants import TOP_BIT, ULONG_BITS, signed
from support.processes import calls, without_sanitizer


@pytest.fixture
def session(ll):
    holder = ll.new_CK_SESSION_HANDLE()
    ll.CK_SESSION_HANDLE_assign(holder, 0x42)
    return holder


def bytelist(ll, data):
    lst = ll.new_ckbytelist()
    for b in data:
        ll.ckbytelist_append(lst, b)
    return lst


# Each PIN form a caller may pass, and what the provider must receive.
PINS = [
    pytest.param(lambda ll: bytelist(ll, b""), None, id="empty ckbytelist"),
    pytest.param(lambda ll: b"", None, id="empty bytes"),
    pytest.param(lambda ll: b"1234", b"1234", id="bytes"),
    pytest.param(lambda ll: bytelist(ll, b"\x00pin\xff"), b"\x00pin\xff", id="ckbytelist"),
    pytest.param(lambda ll: [0x31, 0x32, 0], b"12\x00", id="list of ints"),
    pytest.param(lambda ll: bytearray(b"\xc3\xa9t\xc3\xa9"), "\u00e9t\u00e9".encode(), id="bytearray"),
    pytest.param(lambda ll: b"p" * 300, b"p" * 300, id="long"),
]


def pin_logged(name, lenname, pin):
    if pin is None:
        return "%s=null %s=0x0" % (name, lenname)
    return "%s=ptr %s=0x%x %s[]=%s%s" % (name, lenname, len(pin), name, pin[:64].hex(),
                                         "..." if len(pin) > 64 else "")


class TestLogin:
    @pytest.mark.parametrize("make, sent", PINS)
    def test_pin_reaches_the_provider(self, ll, fake_lib, fake, session, make, sent):
        pin = make(ll)
        assert ll.CPKCS11Lib_C_Login(fake_lib, session, ll.CKU_USER, pin) == 0
        assert calls(fake, "C_Login") == [
            "C_Login hSession=0x42 userType=0x1 %s" % pin_logged("pPin", "ulPinLen", sent)]
        assert fake.last_input("C_Login.pPin") == sent

    @pytest.mark.parametrize("user", [0, 1, 2, 3, 2 ** ULONG_BITS - 1])
    def test_user_type_is_not_checked(self, ll, fake_lib, fake, session, user):
        assert ll.CPKCS11Lib_C_Login(fake_lib, session, user, b"1") == 0
        assert "userType=0x%x " % user in calls(fake, "C_Login")[0]

    @pytest.mark.parametrize("rv", [0xA0, 0x100, TOP_BIT, TOP_BIT | 0x1A0])
    def test_code_comes_back_unchanged(self, ll, fake_lib, fake, session, rv):
        fake.set_rv("C_Login", rv)
        assert ll.CPKCS11Lib_C_Login(fake_lib, session, 1, b"1") == signed(rv)

    def test_not_loaded(self, ll, lib, fake, session):
        assert ll.CPKCS11Lib_C_Login(lib, session, 1, b"1") == CKR_CRYPTOKI_NOT_INITIALIZED
        assert calls(fake, "C_Login") == []

    @pytest.mark.parametrize("args, argnum, type_text, error", [
        ((None, 1, b"1"), 2, "CK_SESSION_HANDLE", ValueError),
        ((0x42, 1, b"1"), 2, "CK_SESSION_HANDLE", TypeError),
        (("session", -1, b"1"), 3, "unsigned long", OverflowError),
        (("session", 1, "1234"), 4, "std::vector< unsigned char >", TypeError),
        (("session", 1, [1, 256]), 4, "std::vector< unsigned char >", TypeError),
        (("session", 1, None), 4, "std::vector< unsigned char >", TypeError),
        (("session", 1, 1234), 4, "std::vector< unsigned char >", TypeError),
    ])
    def test_argument_errors(self, ll, fake_lib, fake, session, args, argnum, type_text, error):
        args = tuple(session if a == "session" else a for a in args)
        with pytest.raises(error) as e:
            ll.CPKCS11Lib_C_Login(fake_lib, *args)
        prefix = "invalid null reference " if error is ValueError else ""
        assert str(e.value) == "%sin method 'CPKCS11Lib_C_Login', argument %d of type '%s'" % (
            prefix, argnum, type_text)
        assert calls(fake, "C_Login") == []


class TestInitPINAndSetPIN:
    @pytest.mark.parametrize("make, sent", PINS)
    def test_init_pin(self, ll, fake_lib, fake, session, make, sent):
        assert ll.CPKCS11Lib_C_InitPIN(fake_lib, session, make(ll)) == 0
        assert calls(fake, "C_InitPIN") == [
            "C_InitPIN hSession=0x42 %s" % pin_logged("pPin", "ulPinLen", sent)]

    @pytest.mark.parametrize("make, sent", PINS)
    def test_set_pin_old_then_new(self, ll, fake_lib, fake, session, make, sent):
        assert ll.CPKCS11Lib_C_SetPIN(fake_lib, session, make(ll), b"new-pin") == 0
        assert ll.CPKCS11Lib_C_SetPIN(fake_lib, session, b"old", make(ll)) == 0
        assert calls(fake, "C_SetPIN") == [
            "C_SetPIN hSession=0x42 %s %s" % (pin_logged("pOldPin", "ulOldLen", sent),
                                              pin_logged("pNewPin", "ulNewLen", b"new-pin")),
            "C_SetPIN hSession=0x42 %s %s" % (pin_logged("pOldPin", "ulOldLen", b"old"),
                                              pin_logged("pNewPin", "ulNewLen", sent))]

    @pytest.mark.parametrize("function, args", [("C_InitPIN", (b"1",)), ("C_SetPIN", (b"1", b"2"))])
    def test_codes_and_not_loaded(self, ll, lib, fake, fake_path, session, function, args):
        method = getattr(ll, "CPKCS11Lib_" + function)
        assert method(lib, session, *args) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        fake.set_rv(function, TOP_BIT | 0x33)
        assert method(lib, session, *args) == signed(TOP_BIT | 0x33)

    @pytest.mark.parametrize("function, args, argnum", [
        ("C_InitPIN", ("1",), 3), ("C_SetPIN", ("1", b"2"), 3), ("C_SetPIN", (b"1", "2"), 4)])
    def test_str_pin_refused(self, ll, fake_lib, fake, session, function, args, argnum):
        with pytest.raises(TypeError) as e:
            getattr(ll, "CPKCS11Lib_" + function)(fake_lib, session, *args)
        assert str(e.value) == "in method 'CPKCS11Lib_%s', argument %d of type 'std::vector< unsigned char >'" % (
            function, argnum)
        assert calls(fake, function) == []


SO_PIN = b"so-secret"
LABEL = "sessions-test"


@pytest.fixture(scope="module")
def token(softhsm):
    """(library, slot) of a token initialised through the module in SoftHSM2's free slot,
    deleted afterwards: the store is the session's, whose other tests take its first
    initialised token for the test token."""
    from pkcs11_lowlevel import _LowLevel as ll
    lib = ll.new_CPKCS11Lib()
    assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
    slots = ll.new_ckulonglist()
    assert ll.CPKCS11Lib_C_GetSlotList(lib, True, slots) == 0
    info = ll.new_CK_TOKEN_INFO()
    free = None
    for i in range(ll.ckulonglist_size(slots)):
        slot = ll.ckulonglist___getitem__(slots, i)
        assert ll.CPKCS11Lib_C_GetTokenInfo(lib, slot, info) == 0
        if not ll.CK_TOKEN_INFO_flags_get(info) & ll.CKF_TOKEN_INITIALIZED:
            free = slot
    assert free is not None
    assert ll.CPKCS11Lib_C_InitToken(lib, free, SO_PIN, LABEL) == 0
    try:
        yield lib, free
    finally:
        ll.CPKCS11Lib_Unload(lib)
        subprocess.run([shutil.which("softhsm2-util"), "--delete-token", "--token", LABEL], check=True,
                       capture_output=True, env=without_sanitizer())


class TestSoftHSM:
    FIRST_PIN = b"first-pin"
    USER_PIN = b"second-pin"

    def open(self, ll, lib, slot):
        session = ll.new_CK_SESSION_HANDLE()
        assert ll.CPKCS11Lib_C_OpenSession(lib, slot, ll.CKF_SERIAL_SESSION | ll.CKF_RW_SESSION, session) == 0
        return session

    def state(self, ll, lib, session):
        info = ll.new_CK_SESSION_INFO()
        assert ll.CPKCS11Lib_C_GetSessionInfo(lib, session, info) == 0
        return ll.CK_SESSION_INFO_state_get(info)

    def test_pin_life_cycle(self, ll, softhsm, token):
        lib, slot = token
        session = self.open(ll, lib, slot)
        try:
            # The security officer sets the user PIN.
            assert ll.CPKCS11Lib_C_Login(lib, session, ll.CKU_SO, b"wrong") == ll.CKR_PIN_INCORRECT
            assert ll.CPKCS11Lib_C_Login(lib, session, ll.CKU_SO, SO_PIN) == 0
            assert self.state(ll, lib, session) == ll.CKS_RW_SO_FUNCTIONS
            assert ll.CPKCS11Lib_C_InitPIN(lib, session, self.FIRST_PIN) == 0
            assert ll.CPKCS11Lib_C_Logout(lib, session) == 0
            info = ll.new_CK_TOKEN_INFO()
            assert ll.CPKCS11Lib_C_GetTokenInfo(lib, slot, info) == 0
            assert ll.CK_TOKEN_INFO_flags_get(info) & ll.CKF_USER_PIN_INITIALIZED
            # The user changes it.
            assert ll.CPKCS11Lib_C_Login(lib, session, ll.CKU_USER, self.FIRST_PIN) == 0
            assert self.state(ll, lib, session) == ll.CKS_RW_USER_FUNCTIONS
            assert ll.CPKCS11Lib_C_SetPIN(lib, session, b"not-it", self.USER_PIN) == ll.CKR_PIN_INCORRECT
            assert ll.CPKCS11Lib_C_SetPIN(lib, session, self.FIRST_PIN, self.USER_PIN) == 0
            assert ll.CPKCS11Lib_C_Logout(lib, session) == 0
            assert self.state(ll, lib, session) == ll.CKS_RW_PUBLIC_SESSION
            assert ll.CPKCS11Lib_C_Login(lib, session, ll.CKU_USER, self.FIRST_PIN) == ll.CKR_PIN_INCORRECT
            assert ll.CPKCS11Lib_C_Login(lib, session, ll.CKU_USER, list(self.USER_PIN)) == 0
            assert ll.CPKCS11Lib_C_Login(lib, session, ll.CKU_USER, self.USER_PIN) == ll.CKR_USER_ALREADY_LOGGED_IN
        finally:
            ll.CPKCS11Lib_C_CloseSession(lib, session)
        # softhsm2-util, in its own process, sees the token and its PIN state.
        tokens = [info["Token info"] for info in softhsm.show_slots().values() if "Token info" in info]
        mine = [t for t in tokens if t["Label"].rstrip() == LABEL]
        assert len(mine) == 1 and mine[0]["Initialized"].strip() == "yes"
        assert mine[0]["User PIN init."].strip() == "yes"

    def test_sessions_of_the_new_token(self, ll, token):
        lib, slot = token
        first, second = self.open(ll, lib, slot), self.open(ll, lib, slot)
        assert ll.CK_SESSION_HANDLE_value(first) != ll.CK_SESSION_HANDLE_value(second)
        assert ll.CPKCS11Lib_C_Login(lib, first, ll.CKU_USER, b"") == ll.CKR_ARGUMENTS_BAD
        assert ll.CPKCS11Lib_C_CloseAllSessions(lib, slot) == 0
        assert ll.CPKCS11Lib_C_Login(lib, first, ll.CKU_USER, b"x") == ll.CKR_SESSION_HANDLE_INVALID
