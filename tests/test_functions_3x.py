"""The functions of PKCS#11 3.0 and 3.2 as methods of both library classes:
C_LoginUser, C_SessionCancel, the twenty message functions and the twelve
of 3.2 (the interface pair has tests of its own).

Which provider answers which (checked here):
- the fake provider (tests/providers/fake_provider.c), with its 3.2 and
  3.0 interfaces: every one, for the arguments the provider receives, the
  outputs, the length queries, null entries and the interface's version;
- the slow provider (tests/providers/slow_provider.c), with a 3.2
  interface of four of them: the concurrent class's calls with other
  threads changing their arguments meanwhile;
- SoftHSM2 (no C_GetInterface): every one answers
  CKR_FUNCTION_NOT_SUPPORTED without a provider call;
- the real providers that answer some of them (NSS's soft token,
  opencryptoki, p11-kit-proxy, by release): tests/test_providers_3x.py.

The fake's log is read per function: the module may also call
C_GetInterface once to pick the interface it uses."""
import re

import pytest

from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
from pkcs11_lowlevel import helpers as H
from support.builders import object_holder as handle, session_holder as session

from slow import during, open_session, signature

CLASSES = [L.CPKCS11Lib, L.ConcurrentCPKCS11Lib]
class_ids = ["plain", "concurrent"]

CKR_OK = L.CKR_OK
CKR_ARGUMENTS_BAD = L.CKR_ARGUMENTS_BAD
CKR_BUFFER_TOO_SMALL = L.CKR_BUFFER_TOO_SMALL
CKR_FUNCTION_NOT_SUPPORTED = L.CKR_FUNCTION_NOT_SUPPORTED
FORCED = 0x8000_1234    # a code the fake is told to answer
CKF_END_OF_MESSAGE = 0x1


def out(n=16):
    return L.ckbytelist(bytes(n))


def gcm():
    return H.mechanism(L.CKM_AES_GCM)


def template():
    return H.template({L.CKA_LABEL: "k"})


# name: (arguments after the library object, what the fake's log line holds)
# Every argument distinct, so that each one's place in the provider's call
# shows.
CALLS = {
    "C_LoginUser": (lambda: (session(3), 1, b"1234", b"alice"),
                    "hSession=0x3 userType=0x1 pPin=ptr ulPinLen=0x4 pPin[]=31323334 pUsername=ptr "
                    "ulUsernameLen=0x5 pUsername[]=616c696365"),
    "C_SessionCancel": (lambda: (session(3), 0x30), "hSession=0x3 flags=0x30"),
    "C_EncryptMessage": (lambda: (session(3), b"prm", b"aad", b"plain", out()),
                         "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pAssociatedData=ptr "
                         "ulAssociatedDataLen=0x3 pAssociatedData[]=616164 pPlaintext=ptr ulPlaintextLen=0x5 "
                         "pPlaintext[]=706c61696e pCiphertext=ptr *pulCiphertextLen=0x10"),
    "C_EncryptMessageBegin": (lambda: (session(3), b"prm", b"aad"),
                              "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d "
                              "pAssociatedData=ptr ulAssociatedDataLen=0x3 pAssociatedData[]=616164"),
    "C_EncryptMessageNext": (lambda: (session(3), b"prm", b"part", out(), CKF_END_OF_MESSAGE),
                             "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pPlaintextPart=ptr "
                             "ulPlaintextPartLen=0x4 pPlaintextPart[]=70617274 pCiphertextPart=ptr "
                             "*pulCiphertextPartLen=0x10 flags=0x1"),
    "C_DecryptMessage": (lambda: (session(3), b"prm", b"aad", b"cipher", out()),
                         "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pAssociatedData=ptr "
                         "ulAssociatedDataLen=0x3 pAssociatedData[]=616164 pCiphertext=ptr ulCiphertextLen=0x6 "
                         "pCiphertext[]=636970686572 pPlaintext=ptr *pulPlaintextLen=0x10"),
    "C_DecryptMessageBegin": (lambda: (session(3), b"prm", b"aad"),
                              "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d "
                              "pAssociatedData=ptr ulAssociatedDataLen=0x3 pAssociatedData[]=616164"),
    "C_DecryptMessageNext": (lambda: (session(3), b"prm", b"part", out(), 0),
                             "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d "
                             "pCiphertextPart=ptr ulCiphertextPartLen=0x4 pCiphertextPart[]=70617274 "
                             "pPlaintextPart=ptr *pulPlaintextPartLen=0x10 flags=0x0"),
    "C_SignMessage": (lambda: (session(3), b"prm", b"data", out()),
                      "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pData=ptr ulDataLen=0x4 "
                      "pData[]=64617461 pSignature=ptr *pulSignatureLen=0x10"),
    "C_SignMessageBegin": (lambda: (session(3), b"prm"),
                           "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d"),
    "C_SignMessageNext": (lambda: (session(3), b"prm", b"data", out()),
                          "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pData=ptr "
                          "ulDataLen=0x4 pData[]=64617461 pSignature=ptr *pulSignatureLen=0x10"),
    "C_VerifyMessage": (lambda: (session(3), b"prm", b"data", b"sig"),
                        "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pData=ptr ulDataLen=0x4 "
                        "pData[]=64617461 pSignature=ptr ulSignatureLen=0x3 pSignature[]=736967"),
    "C_VerifyMessageBegin": (lambda: (session(3), b"prm"),
                             "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d"),
    "C_VerifyMessageNext": (lambda: (session(3), b"prm", b"data", b"sig"),
                            "hSession=0x3 pParameter=ptr ulParameterLen=0x3 pParameter[]=70726d pData=ptr "
                            "ulDataLen=0x4 pData[]=64617461 pSignature=ptr ulSignatureLen=0x3 pSignature[]=736967"),
    "C_EncapsulateKey": (lambda: (session(3), gcm(), handle(5), template(), out(), handle()),
                         "hSession=0x3 pMechanism=ptr mechanism=0x1087 pParameter=null ulParameterLen=0x0 "
                         "hPublicKey=0x5 pTemplate=ptr ulAttributeCount=0x1"),
    "C_DecapsulateKey": (lambda: (session(3), gcm(), handle(5), template(), b"cipher", handle()),
                         "hSession=0x3 pMechanism=ptr mechanism=0x1087 pParameter=null ulParameterLen=0x0 "
                         "hPrivateKey=0x5 pTemplate=ptr ulAttributeCount=0x1"),
    "C_VerifySignatureInit": (lambda: (session(3), gcm(), handle(5), b"sig"),
                              "hSession=0x3 pMechanism=ptr mechanism=0x1087 pParameter=null ulParameterLen=0x0 "
                              "hKey=0x5 pSignature=ptr ulSignatureLen=0x3 pSignature[]=736967"),
    "C_VerifySignature": (lambda: (session(3), b"data"), "hSession=0x3 pData=ptr ulDataLen=0x4 pData[]=64617461"),
    "C_VerifySignatureUpdate": (lambda: (session(3), b"part"),
                                "hSession=0x3 pPart=ptr ulPartLen=0x4 pPart[]=70617274"),
    "C_GetSessionValidationFlags": (lambda: (session(3), 2, handle()), "hSession=0x3 type=0x2 pFlags=ptr"),
    "C_AsyncGetID": (lambda: (session(3), "C_Sign", handle()),
                     "hSession=0x3 pFunctionName=ptr pFunctionName[]=435f5369676e pulID=ptr"),
    "C_AsyncJoin": (lambda: (session(3), "C_Sign", 7, out(4)),
                    "hSession=0x3 pFunctionName=ptr pFunctionName[]=435f5369676e ulID=0x7 pData=ptr ulData=0x4"),
    "C_WrapKeyAuthenticated": (lambda: (session(3), gcm(), handle(5), handle(6), b"aad", out()),
                               "hSession=0x3 pMechanism=ptr mechanism=0x1087 pParameter=null ulParameterLen=0x0 "
                               "hWrappingKey=0x5 hKey=0x6 pAssociatedData=ptr ulAssociatedDataLen=0x3 "
                               "pAssociatedData[]=616164 pWrappedKey=ptr *pulWrappedKeyLen=0x10"),
    "C_UnwrapKeyAuthenticated": (lambda: (session(3), gcm(), handle(5), b"wrapped", template(), b"aad", handle()),
                                 "hSession=0x3 pMechanism=ptr mechanism=0x1087 pParameter=null ulParameterLen=0x0 "
                                 "hUnwrappingKey=0x5 pWrappedKey=ptr ulWrappedKeyLen=0x7 "
                                 "pWrappedKey[]=77726170706564 pTemplate=ptr ulAttributeCount=0x1"),
}
for _op in ("Encrypt", "Decrypt", "Sign", "Verify"):
    CALLS["C_Message%sInit" % _op] = (lambda: (session(3), gcm(), handle(5)),
                                      "hSession=0x3 pMechanism=ptr mechanism=0x1087 pParameter=null "
                                      "ulParameterLen=0x0 hKey=0x5")
    CALLS["C_Message%sFinal" % _op] = (lambda: (session(3),), "hSession=0x3")
CALLS["C_VerifySignatureFinal"] = (lambda: (session(3),), "hSession=0x3")
# C_AsyncComplete takes a CK_ASYNC_DATA object: its own tests below.

FUNCTIONS_3_0 = ["C_LoginUser", "C_SessionCancel"] + [
    n % op for op in ("Encrypt", "Decrypt") for n in ("C_Message%sInit", "C_%sMessage", "C_%sMessageBegin",
                                                      "C_%sMessageNext", "C_Message%sFinal")] + [
    n % op for op in ("Sign", "Verify") for n in ("C_Message%sInit", "C_%sMessage", "C_%sMessageBegin",
                                                  "C_%sMessageNext", "C_Message%sFinal")]
FUNCTIONS_3_2 = ["C_EncapsulateKey", "C_DecapsulateKey", "C_VerifySignatureInit", "C_VerifySignature",
                 "C_VerifySignatureUpdate", "C_VerifySignatureFinal", "C_GetSessionValidationFlags",
                 "C_AsyncComplete", "C_AsyncGetID", "C_AsyncJoin", "C_WrapKeyAuthenticated",
                 "C_UnwrapKeyAuthenticated"]
ALL = FUNCTIONS_3_0 + FUNCTIONS_3_2
assert len(ALL) == 34 and set(CALLS) == set(ALL) - {"C_AsyncComplete"}

# The caller-sized outputs: the argument's place after the library object.
CALLER_SIZED = {"C_EncryptMessage": 4, "C_DecryptMessage": 4, "C_EncryptMessageNext": 3,
                "C_DecryptMessageNext": 3, "C_SignMessage": 3, "C_SignMessageNext": 3, "C_EncapsulateKey": 4,
                "C_WrapKeyAuthenticated": 5}
# The new-key holders, with the handle the fake writes.
NEW_KEY = {"C_EncapsulateKey": (5, 0x18), "C_DecapsulateKey": (5, 0x19), "C_UnwrapKeyAuthenticated": (6, 0x1a)}


def calls_of(fake, name):
    return [line[len(name) + 1:] for line in fake.log() if line.startswith(name + " ")]


@pytest.fixture(params=CLASSES, ids=class_ids)
def cls(request):
    return request.param


def load(cls, fake, *interfaces):
    """A library object of `cls` with the fake loaded, offering `interfaces`
    (the fake's default: 3.2 first); its byte outputs are b"result"."""
    if interfaces:
        fake.set_interfaces(*interfaces)
    for name in CALLER_SIZED:
        fake.set_output(name, b"result")
    lib = cls()
    assert lib.Load(fake.path) == CKR_OK
    return lib


@pytest.fixture
def fake_obj(cls, fake):
    lib = load(cls, fake)
    yield lib
    lib.Unload()


def test_the_methods_are_the_packages_and_take_seven_arguments():
    """Both classes' methods and docstrings are the tables' (test_tables);
    _LowLevel has none of them, and the longest takes its seven."""
    import inspect
    assert not [name for name in ALL if hasattr(ll, "CPKCS11Lib_" + name)]
    assert list(inspect.signature(L.ConcurrentCPKCS11Lib().C_UnwrapKeyAuthenticated).parameters) == [
        "hSession", "pMechanism", "hUnwrappingKey", "pWrappedKey", "pTemplate", "pAssociatedData", "phKey"]


def test_the_code_is_a_signed_int(fake, fake_obj):
    """A code with the top bit of CK_ULONG set comes back negative, as the
    module's other methods give it."""
    import ctypes
    bits = 8 * ctypes.sizeof(ctypes.c_ulong)
    fake.set_rv("C_SessionCancel", (1 << (bits - 1)) | 0x1234)
    assert fake_obj.C_SessionCancel(session(), 0) == -(1 << (bits - 1)) + 0x1234


@pytest.mark.parametrize("name", sorted(CALLS))
def test_each_call_reaches_the_provider_with_its_arguments(fake, fake_obj, name):
    args, expected = CALLS[name]
    given = args()
    assert getattr(fake_obj, name)(*given) == CKR_OK
    (line,) = calls_of(fake, name)
    assert line.startswith(expected), line
    if name in CALLER_SIZED:
        assert list(given[CALLER_SIZED[name]]) == list(b"result")
    if name in NEW_KEY:
        place, value = NEW_KEY[name]
        assert given[place].value() == value
    # The provider's code comes back as it gave it.
    fake.set_rv(name, FORCED)
    assert getattr(fake_obj, name)(*args()) == FORCED


def test_the_unsigned_long_holders_get_what_the_provider_wrote(fake, fake_obj):
    flags, ident = handle(9), handle(9)
    fake.set_out_ulong("C_GetSessionValidationFlags", 0x2A)
    fake.set_out_ulong("C_AsyncGetID", 0x77)
    assert fake_obj.C_GetSessionValidationFlags(session(), 1, flags) == CKR_OK
    assert fake_obj.C_AsyncGetID(session(), "C_GenerateKeyPair", ident) == CKR_OK
    assert (flags.value(), ident.value()) == (0x2A, 0x77)
    assert fake.last_input("C_AsyncGetID.pFunctionName") == b"C_GenerateKeyPair"


def test_text_is_utf8_and_join_offers_its_buffer(fake, fake_obj):
    data = L.ckbytelist(b"abcdef")
    assert fake_obj.C_AsyncJoin(session(), "C_Sign\u00e9", 1, data) == CKR_OK
    assert fake.last_input("C_AsyncJoin.pFunctionName") == "C_Sign\u00e9".encode()
    assert calls_of(fake, "C_AsyncJoin")[-1].endswith("ulID=0x1 pData=ptr ulData=0x6")
    assert bytes(data) == b"abcdef"
    # An empty list: a null pointer and 0.
    assert fake_obj.C_AsyncJoin(session(), "C_Sign", 1, L.ckbytelist()) == CKR_OK
    assert calls_of(fake, "C_AsyncJoin")[-1].endswith("ulID=0x1 pData=null ulData=0x0")


@pytest.mark.parametrize("name", sorted(CALLER_SIZED))
def test_caller_sized_outputs_offer_their_length_and_change_only_on_ok(fake, fake_obj, name):
    fake.set_output(name, b"0123456789")
    args, _ = CALLS[name]
    place = CALLER_SIZED[name]
    given = list(args())
    # An empty list asks for the length: it comes back holding that many bytes.
    given[place] = L.ckbytelist()
    assert getattr(fake_obj, name)(*given) == CKR_OK
    assert len(given[place]) == 10
    assert "=null *pul" in calls_of(fake, name)[-1]
    # Too short, or refused: the list is as it was.
    given[place] = L.ckbytelist(b"abc")
    assert getattr(fake_obj, name)(*given) == CKR_BUFFER_TOO_SMALL
    assert bytes(given[place]) == b"abc"
    fake.set_rv(name, L.CKR_DEVICE_ERROR)
    given[place] = out(16)
    assert getattr(fake_obj, name)(*given) == L.CKR_DEVICE_ERROR
    assert bytes(given[place]) == bytes(16)
    # Also when the provider wrote into the buffer before it failed.
    fake.write_on_error(name)
    given[place] = L.ckbytelist(b"x" * 16)
    assert getattr(fake_obj, name)(*given) == L.CKR_DEVICE_ERROR
    assert bytes(given[place]) == b"x" * 16


@pytest.mark.parametrize("name", sorted(NEW_KEY))
def test_a_new_key_handle_is_written_whatever_the_code(fake, fake_obj, name):
    args, _ = CALLS[name]
    given = args()
    place, value = NEW_KEY[name]
    fake.write_on_error(name)
    fake.set_rv(name, L.CKR_TEMPLATE_INCONSISTENT)
    assert getattr(fake_obj, name)(*given) == L.CKR_TEMPLATE_INCONSISTENT
    assert given[place].value() == value


# Inputs that may be empty (a null pointer and 0), and those that may not
# (CKR_ARGUMENTS_BAD without a call): (function, argument place, may be empty).
EMPTY_INPUTS = [
    ("C_LoginUser", 2, True), ("C_LoginUser", 3, False),
    ("C_EncryptMessage", 2, True), ("C_EncryptMessage", 3, False),
    ("C_EncryptMessageBegin", 2, True), ("C_EncryptMessageNext", 2, False),
    ("C_DecryptMessage", 2, True), ("C_DecryptMessage", 3, False),
    ("C_DecryptMessageBegin", 2, True), ("C_DecryptMessageNext", 2, False),
    ("C_SignMessage", 2, False), ("C_SignMessageNext", 2, False),
    ("C_VerifyMessage", 2, False), ("C_VerifyMessage", 3, False),
    ("C_VerifyMessageNext", 2, False), ("C_VerifyMessageNext", 3, True),
    ("C_DecapsulateKey", 4, False), ("C_VerifySignatureInit", 3, False),
    ("C_VerifySignature", 1, False), ("C_VerifySignatureUpdate", 1, False),
    ("C_WrapKeyAuthenticated", 4, True),
    ("C_UnwrapKeyAuthenticated", 3, False), ("C_UnwrapKeyAuthenticated", 5, True),
    ("C_EncapsulateKey", 3, True), ("C_DecapsulateKey", 3, True), ("C_UnwrapKeyAuthenticated", 4, True),
]


@pytest.mark.parametrize("name, place, may_be_empty", EMPTY_INPUTS)
def test_empty_inputs(fake, fake_obj, name, place, may_be_empty):
    args, _ = CALLS[name]
    given = list(args())
    given[place] = [] if isinstance(given[place], L.ckattrlist) else b""
    rv = getattr(fake_obj, name)(*given)
    if may_be_empty:
        assert rv == CKR_OK
        (line,) = calls_of(fake, name)
        assert re.search(r"=null (ul\w+|ulAttributeCount)=0x0", line), line
    else:
        assert rv == CKR_ARGUMENTS_BAD and calls_of(fake, name) == []


@pytest.mark.parametrize("data", [b"plain", bytearray(b"plain"), memoryview(b"plain"), [112, 108, 97, 105, 110],
                                  L.ckbytelist(b"plain"), memoryview(b"xpxlxaxixn")[1::2]])
def test_every_byte_input_the_module_takes(fake, fake_obj, data):
    assert fake_obj.C_EncryptMessage(session(), b"prm", data, data, out()) == CKR_OK
    for member in ("pAssociatedData", "pPlaintext"):
        assert fake.last_input("C_EncryptMessage." + member) == b"plain"


def test_no_parameter_and_not_the_last_part(fake, fake_obj):
    assert fake_obj.C_SignMessageBegin(session(), None) == CKR_OK
    assert calls_of(fake, "C_SignMessageBegin") == ["hSession=0x1 pParameter=null ulParameterLen=0x0"]
    # Not the last part: null signature pointers; then the last one.
    assert fake_obj.C_SignMessageNext(session(), None, b"one", None) == CKR_OK
    fake.set_output("C_SignMessageNext", b"sig")
    last_part = out(8)
    assert fake_obj.C_SignMessageNext(session(), L.ckbytelist(b"p"), b"two", last_part) == CKR_OK
    first, last = calls_of(fake, "C_SignMessageNext")
    assert first.endswith("pSignature=null pulSignatureLen=null")
    assert last.endswith("pSignature=ptr *pulSignatureLen=0x8") and bytes(last_part) == b"sig"


def test_every_argument_by_keyword(fake, fake_obj):
    holder = handle()
    assert fake_obj.C_UnwrapKeyAuthenticated(
        phKey=holder, pAssociatedData=b"aad", pTemplate=template(), pWrappedKey=b"w", hUnwrappingKey=handle(5),
        pMechanism=gcm(), hSession=session(3)) == CKR_OK
    assert holder.value() == 0x1a
    assert calls_of(fake, "C_UnwrapKeyAuthenticated")[0].endswith("ulAssociatedDataLen=0x3 pAssociatedData[]=616164 "
                                                                  "phKey=ptr")


@pytest.mark.parametrize("name", ["C_EncryptMessage", "C_LoginUser", "C_EncapsulateKey", "C_AsyncJoin",
                                  "C_MessageSignFinal", "C_VerifySignatureInit"])
def test_a_null_entry_answers_not_supported_without_a_call(fake, cls, name):
    fake.null_entry(name)
    lib = load(cls, fake)
    args, _ = CALLS[name]
    assert getattr(lib, name)(*args()) == CKR_FUNCTION_NOT_SUPPORTED
    assert calls_of(fake, name) == []
    # The interface's other entries are there.
    assert lib.C_SessionCancel(session(), 0) == CKR_OK and len(calls_of(fake, "C_SessionCancel")) == 1
    lib.Unload()


def test_a_3_0_interface_has_no_3_2_functions(fake, cls):
    lib = load(cls, fake, "3.0", "2.40")
    for name in sorted(CALLS):
        args, _ = CALLS[name]
        rv = getattr(lib, name)(*args())
        if name in FUNCTIONS_3_2:
            assert rv == CKR_FUNCTION_NOT_SUPPORTED and calls_of(fake, name) == [], name
        else:
            assert rv == CKR_OK and len(calls_of(fake, name)) == 1, name
    lib.Unload()


@pytest.mark.parametrize("interfaces", [("2.40",), ("vendor", "2.40")], ids=["2.40", "vendor"])
def test_without_a_3x_interface_nothing_is_called(fake, cls, interfaces):
    lib = load(cls, fake, *interfaces)
    for name in sorted(CALLS):
        args, _ = CALLS[name]
        assert getattr(lib, name)(*args()) == CKR_FUNCTION_NOT_SUPPORTED
        assert calls_of(fake, name) == [], name
    lib.Unload()


def test_not_loaded_answers_not_initialized(cls):
    lib = cls()
    for name in sorted(CALLS):
        args, _ = CALLS[name]
        assert getattr(lib, name)(*args()) == L.CKR_CRYPTOKI_NOT_INITIALIZED


def destroyed_list():
    gone = L.ckbytelist(b"gone")
    ll.delete_ckbytelist(gone)
    return gone


def destroyed_holder():
    gone = handle(4)
    ll.delete_CK_OBJECT_HANDLE(gone)
    return gone


# (function, argument place, bad value, exception, declared type in the message)
BAD_ARGUMENTS = [
    ("C_EncryptMessage", 1, 5, TypeError, "CK_VOID_PTR"),
    ("C_EncryptMessage", 1, "text", TypeError, "CK_VOID_PTR"),
    ("C_EncryptMessage", 1, destroyed_list, TypeError, "CK_VOID_PTR"),
    ("C_EncryptMessage", 3, None, TypeError, "std::vector< unsigned char >"),
    ("C_EncryptMessage", 4, b"out", TypeError, "std::vector< unsigned char > &"),
    ("C_EncryptMessage", 4, destroyed_list, TypeError, "std::vector< unsigned char > &"),
    ("C_EncryptMessageNext", 4, -1, OverflowError, "unsigned long"),
    ("C_SessionCancel", 1, "1", TypeError, "unsigned long"),
    ("C_SignMessageNext", 3, b"out", TypeError, "std::vector< unsigned char > &"),
    ("C_AsyncGetID", 1, "C_\x00Sign", ValueError, "char const *': embedded null character"),
    ("C_AsyncGetID", 1, b"C_Sign", TypeError, "char const *"),
    ("C_AsyncGetID", 1, None, TypeError, "char const *"),
    ("C_AsyncGetID", 2, 5, TypeError, "unsigned long *"),
    ("C_AsyncJoin", 2, 1 << 64, OverflowError, "unsigned long"),
    ("C_GetSessionValidationFlags", 2, None, ValueError, "invalid null reference"),
    ("C_LoginUser", 3, 5, TypeError, "std::vector< unsigned char >"),
    ("C_UnwrapKeyAuthenticated", 6, 5, TypeError, "CK_OBJECT_HANDLE &"),
    ("C_UnwrapKeyAuthenticated", 6, destroyed_holder, TypeError, "CK_OBJECT_HANDLE &"),
    ("C_WrapKeyAuthenticated", 3, destroyed_holder, TypeError, "CK_OBJECT_HANDLE"),
    ("C_EncapsulateKey", 3, [5], TypeError, None),
    ("C_SessionCancel", 0, handle(1), TypeError, "CK_SESSION_HANDLE"),
]


@pytest.mark.parametrize("name, place, bad, error, declared", BAD_ARGUMENTS)
def test_bad_arguments_raise_the_module_messages_and_change_nothing(fake, fake_obj, name, place, bad, error,
                                                                   declared):
    args, _ = CALLS[name]
    given = list(args())

    def state():
        return [bytes(a) if isinstance(a, L.ckbytelist) else a.value() if isinstance(a, L.CK_OBJECT_HANDLE) else None
                for i, a in enumerate(given) if i != place]

    before = state()
    given[place] = bad() if bad in (destroyed_list, destroyed_holder) else bad
    with pytest.raises(error) as caught:
        getattr(fake_obj, name)(*given)
    if declared is not None:
        message = str(caught.value)
        assert ("in method 'CPKCS11Lib_%s', argument %d of type '" % (name, place + 2) in message
                or "invalid null reference in method 'CPKCS11Lib_%s', argument %d" % (name, place + 2) in message)
        assert declared in message, message
    assert calls_of(fake, name) == [] and state() == before


def test_the_wrong_number_of_arguments(fake_obj):
    with pytest.raises(TypeError, match="CPKCS11Lib_C_UnwrapKeyAuthenticated expected 8 arguments, got 7"):
        fake_obj.C_UnwrapKeyAuthenticated(session(), gcm(), handle(), b"w", [], b"")
    with pytest.raises(TypeError, match="unexpected keyword argument 'flag'"):
        fake_obj.C_SessionCancel(session(), flag=1)


@pytest.mark.parametrize("bad", [None, out(), 5, L.CK_GCM_MESSAGE_PARAMS()], ids=["None", "list", "int", "record"])
def test_async_complete_takes_only_its_record(fake, fake_obj, bad):
    with pytest.raises(TypeError, match=r"in method 'CPKCS11Lib_C_AsyncComplete', argument 4 of type "
                                        r"'CK_ASYNC_DATA \*'"):
        fake_obj.C_AsyncComplete(session(), "C_Sign", bad)
    assert calls_of(fake, "C_AsyncComplete") == []


def test_async_complete_fills_the_record_on_ok_only(fake, fake_obj):
    record = L.CK_ASYNC_DATA()
    record.ulVersion = 1
    fake.set_rv("C_AsyncComplete", L.CKR_DEVICE_ERROR)
    fake.write_on_error("C_AsyncComplete")
    assert fake_obj.C_AsyncComplete(session(), "C_GenerateKeyPair", record) == L.CKR_DEVICE_ERROR
    assert repr(record) == "CK_ASYNC_DATA(ulVersion=1, pValue=None, ulValue=0, hObject=0, hAdditionalObject=0)"
    fake.set_rv("C_AsyncComplete", CKR_OK)
    assert fake_obj.C_AsyncComplete(session(), "C_GenerateKeyPair", record) == CKR_OK
    # The provider got the version asked for and a null pValue; the numbers
    # it wrote come back, and no value (it left pValue null).
    assert fake.last_input("C_AsyncComplete.pFunctionName") == b"C_GenerateKeyPair"
    assert "ulVersion=0x1 pValue=null" in calls_of(fake, "C_AsyncComplete")[-1]
    assert (record.ulVersion, record.hObject, record.hAdditionalObject) == (1, 0x1b, 0x1c)
    assert bytes(record.pValue) == b""


@pytest.mark.threads
def test_arguments_changed_during_a_slow_call(slow):
    """The concurrent class gives the provider memory of the call's own:
    another thread changing, resizing or deleting the arguments meanwhile
    changes nothing the provider reads, and the outputs get the results."""
    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(slow.path) == CKR_OK
    try:
        s = open_session(lib)
        parameter, aad, plaintext, ciphertext = (L.ckbytelist(b"iv and tag"), L.ckbytelist(b"header"),
                                                 L.ckbytelist(b"message"), out(7))

        def meddle():
            parameter.clear()
            aad.append(1)
            [plaintext.append(2) for _ in range(300)]
            ciphertext.clear()
            ll.delete_ckbytelist(aad)

        assert during(slow, 150, lambda: lib.C_EncryptMessage(s, parameter, aad, plaintext, ciphertext),
                      meddle) == CKR_OK
        assert bytes(ciphertext) == signature(b"message", 7)
        pin, name = bytearray(b"1234"), L.ckbytelist(b"alice")
        assert during(slow, 150, lambda: lib.C_LoginUser(s, L.CKU_USER, pin, name),
                      lambda: (name.clear(), ll.delete_ckbytelist(name))) == CKR_OK
        wrapped, attrs, new = L.ckbytelist(b"wrapped"), H.template({L.CKA_LABEL: "k"}), handle()
        assert during(slow, 150, lambda: lib.C_UnwrapKeyAuthenticated(s, gcm(), handle(2), wrapped, attrs, b"aad",
                                                                      new),
                      lambda: (attrs[0].SetBin(L.CKA_ID, bytes(500)), ll.delete_ckattrlist(attrs),
                               wrapped.clear())) == CKR_OK
        assert new.value() == 400 + 7
        ident = handle()
        assert during(slow, 150, lambda: lib.C_AsyncGetID(s, "C_GenerateKeyPair", ident),
                      lambda: ll.delete_CK_OBJECT_HANDLE(ident)) == CKR_OK
    finally:
        lib.Unload()


def test_softhsm_has_no_3x_interface(softhsm):
    """SoftHSM2 exports no C_GetInterface: every 3.x method answers
    CKR_FUNCTION_NOT_SUPPORTED on both classes."""
    for cls in CLASSES:
        lib = cls()
        assert lib.Load(softhsm.path) == CKR_OK
        for name in sorted(CALLS):
            args, _ = CALLS[name]
            assert getattr(lib, name)(*args()) == CKR_FUNCTION_NOT_SUPPORTED, name
        lib.Unload()
