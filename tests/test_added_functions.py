"""The PKCS#11 functions the library classes add beyond _LowLevel's methods:
C_CopyObject, C_SignRecoverInit/C_SignRecover, C_VerifyRecoverInit/
C_VerifyRecover, the four dual-function updates, C_GetOperationState/
C_SetOperationState, C_GetFunctionStatus/C_CancelFunction.

Which provider answers which (checked here):
- SoftHSM2: C_CopyObject; CKR_FUNCTION_NOT_SUPPORTED for the recover pair,
  the operation state and the dual-function updates; CKR_FUNCTION_NOT_PARALLEL
  for the function-status pair.
- opencryptoki's soft token: C_SignRecover and C_VerifyRecover (CKM_RSA_PKCS),
  C_GetOperationState and C_SetOperationState (a digest in progress),
  C_CopyObject; CKR_FUNCTION_NOT_SUPPORTED for the dual-function updates.
- the fake provider (tests/providers/fake_provider.c): every one, for the
  conventions (sizing, failure, null entries, arguments); the slow provider
  for calls that let other threads run."""
import hashlib

import pytest
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
from pkcs11_lowlevel import helpers as H
from support.builders import object_holder as handle, session_holder as session
from support.threads import in_threads

from slow import during, open_session, signature, template

CLASSES = [L.CPKCS11Lib, L.ConcurrentCPKCS11Lib]
class_ids = ["plain", "concurrent"]

ADDED = ["C_CopyObject", "C_SignRecoverInit", "C_SignRecover", "C_VerifyRecoverInit", "C_VerifyRecover",
         "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
         "C_GetOperationState", "C_SetOperationState", "C_GetFunctionStatus", "C_CancelFunction"]
CALLER_SIZED = {"C_SignRecover": 64, "C_VerifyRecover": 16, "C_GetOperationState": 8}   # the fake's lengths
DUAL = ["C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate"]


def a_call(name, out=None):
    """Arguments after the library object for one call of `name`."""
    out = L.ckbytelist() if out is None else out
    if name == "C_CopyObject":
        return (session(), handle(5), H.template({L.CKA_LABEL: "copy"}), handle())
    if name.endswith("Init"):
        return (session(), H.mechanism(L.CKM_RSA_PKCS), handle(7))
    if name == "C_GetOperationState":
        return (session(), out)
    if name == "C_SetOperationState":
        return (session(), b"state", handle(3), handle(4))
    if name in ("C_GetFunctionStatus", "C_CancelFunction"):
        return (session(),)
    return (session(), b"part", out)


@pytest.fixture(params=CLASSES, ids=class_ids)
def cls(request):
    return request.param


@pytest.fixture
def fake_obj(cls, fake):
    """A library object of each class with the fake provider loaded."""
    lib = cls()
    assert lib.Load(fake.path) == L.CKR_OK
    fake.reset()
    yield lib
    lib.Unload()


def test_both_classes_have_every_function_and_lowlevel_none():
    for name in ADDED:
        plain, concurrent = getattr(L.CPKCS11Lib, name), getattr(L.ConcurrentCPKCS11Lib, name)
        assert plain is not concurrent and plain.__doc__ == concurrent.__doc__
        assert plain.__doc__.startswith(name + "(")
        assert not hasattr(ll, "CPKCS11Lib_" + name)
    import inspect
    assert list(inspect.signature(L.CPKCS11Lib().C_SetOperationState).parameters) == [
        "hSession", "inOperationState", "hEncryptionKey", "hAuthenticationKey"]


# --- the fake provider: every function and its conventions -----------------------

# What the fake provider logs of each call of a_call(name): the arguments as it received them.
PART = "ptr ulPartLen=0x4 pPart[]=70617274"
ENCRYPTED_PART = "ptr ulEncryptedPartLen=0x4 pEncryptedPart[]=70617274"
LOGGED = {
    "C_CopyObject": ["hSession=0x1 hObject=0x5 pTemplate=ptr ulCount=0x1 {type=0x3 pValue=ptr ulValueLen=0x4 "
                     "pValue[]=636f7079} phNewObject=ptr"],
    "C_SignRecoverInit": ["hSession=0x1 pMechanism=ptr mechanism=0x1 pParameter=null ulParameterLen=0x0 hKey=0x7"],
    "C_SignRecover": ["hSession=0x1 pData=ptr ulDataLen=0x4 pData[]=70617274 pSignature=null *pulSignatureLen=0x0"],
    "C_VerifyRecoverInit": ["hSession=0x1 pMechanism=ptr mechanism=0x1 pParameter=null ulParameterLen=0x0 hKey=0x7"],
    "C_VerifyRecover": ["hSession=0x1 pSignature=ptr ulSignatureLen=0x4 pSignature[]=70617274 pData=null "
                        "*pulDataLen=0x0"],
    "C_DigestEncryptUpdate": ["hSession=0x1 pPart=%s pEncryptedPart=null *pulEncryptedPartLen=0x0" % PART,
                              "hSession=0x1 pPart=%s pEncryptedPart=ptr *pulEncryptedPartLen=0x10" % PART],
    "C_DecryptDigestUpdate": ["hSession=0x1 pEncryptedPart=%s pPart=null *pulPartLen=0x0" % ENCRYPTED_PART,
                              "hSession=0x1 pEncryptedPart=%s pPart=ptr *pulPartLen=0x10" % ENCRYPTED_PART],
    "C_SignEncryptUpdate": ["hSession=0x1 pPart=%s pEncryptedPart=null *pulEncryptedPartLen=0x0" % PART,
                            "hSession=0x1 pPart=%s pEncryptedPart=ptr *pulEncryptedPartLen=0x10" % PART],
    "C_DecryptVerifyUpdate": ["hSession=0x1 pEncryptedPart=%s pPart=null *pulPartLen=0x0" % ENCRYPTED_PART,
                              "hSession=0x1 pEncryptedPart=%s pPart=ptr *pulPartLen=0x10" % ENCRYPTED_PART],
    "C_GetOperationState": ["hSession=0x1 pOperationState=null *pulOperationStateLen=0x0"],
    "C_SetOperationState": ["hSession=0x1 pOperationState=ptr ulOperationStateLen=0x5 pOperationState[]=7374617465 "
                            "hEncryptionKey=0x3 hAuthenticationKey=0x4"],
    "C_GetFunctionStatus": ["hSession=0x1"],
    "C_CancelFunction": ["hSession=0x1"],
}


@pytest.mark.parametrize("name", ADDED)
def test_each_reaches_the_provider_with_its_arguments(fake, fake_obj, name):
    rv = getattr(fake_obj, name)(*a_call(name))
    assert rv == (L.CKR_FUNCTION_NOT_PARALLEL if name in ("C_GetFunctionStatus", "C_CancelFunction") else L.CKR_OK)
    assert fake.log() == ["%s %s" % (name, line) for line in LOGGED[name]]


def test_copy_object_writes_the_new_handle_and_passes_the_template(fake, fake_obj):
    new = handle()
    fake.set_out_ulong("C_CopyObject", 0x4242)
    assert fake_obj.C_CopyObject(session(), handle(5), H.template({L.CKA_LABEL: "copy"}), new) == L.CKR_OK
    assert new.value() == 0x4242
    assert b"copy" in fake.last_input("C_CopyObject.pTemplate[0]")
    # A plain Python list of attributes is accepted, as C_CreateObject accepts it.
    attr = L.CK_ATTRIBUTE_SMART()
    attr.SetString(L.CKA_LABEL, "listed")
    assert fake_obj.C_CopyObject(session(), handle(5), [attr], new) == L.CKR_OK
    assert b"listed" in fake.last_input("C_CopyObject.pTemplate[0]")
    # Failure: the holder still gets what the provider left.
    fake.set_rv("C_CopyObject", L.CKR_TEMPLATE_INCONSISTENT)
    fake.set_out_ulong("C_CopyObject", 9)
    assert fake_obj.C_CopyObject(session(), handle(5), L.ckattrlist(), new) == L.CKR_TEMPLATE_INCONSISTENT


@pytest.mark.parametrize("name", sorted(CALLER_SIZED))
def test_caller_sized_outputs(fake, fake_obj, name):
    method = getattr(fake_obj, name)
    out = L.ckbytelist()
    assert method(*a_call(name, out)) == L.CKR_OK                    # a length query
    assert bytes(out) == bytes(CALLER_SIZED[name])                   # the provider's own length
    fake.set_output(name, b"provider bytes")
    out = L.ckbytelist()
    assert method(*a_call(name, out)) == L.CKR_OK and bytes(out) == bytes(14)
    assert method(*a_call(name, out)) == L.CKR_OK
    assert bytes(out) == b"provider bytes"
    roomy = L.ckbytelist(100)
    assert method(*a_call(name, roomy)) == L.CKR_OK and bytes(roomy) == b"provider bytes"
    small = L.ckbytelist(b"abc")
    assert method(*a_call(name, small)) == L.CKR_BUFFER_TOO_SMALL
    assert bytes(small) == b"abc"                                    # unchanged on failure
    fake.set_rv(name, L.CKR_DEVICE_ERROR)
    fake.write_on_error(name)
    kept = L.ckbytelist(b"x" * 20)
    assert method(*a_call(name, kept)) == L.CKR_DEVICE_ERROR
    assert bytes(kept) == b"x" * 20


@pytest.mark.parametrize("name", DUAL)
def test_dual_function_updates_size_their_output(fake, fake_obj, name):
    out = L.ckbytelist(b"old contents, longer than the answer")
    fake.set_output(name, b"twelve bytes")
    assert getattr(fake_obj, name)(session(), b"part", out) == L.CKR_OK
    assert bytes(out) == b"twelve bytes"
    fake.set_output(name, b"")
    assert getattr(fake_obj, name)(session(), b"part", out) == L.CKR_OK
    assert bytes(out) == b""
    fake.set_rv(name, L.CKR_OPERATION_NOT_INITIALIZED)
    kept = L.ckbytelist(b"kept")
    assert getattr(fake_obj, name)(session(), b"part", kept) == L.CKR_OPERATION_NOT_INITIALIZED
    assert bytes(kept) == b"kept"


@pytest.mark.parametrize("name", DUAL + ["C_SignRecover", "C_VerifyRecover", "C_SetOperationState"])
@pytest.mark.parametrize("empty", [b"", bytearray(), L.ckbytelist(), []], ids=["bytes", "bytearray", "list", "py"])
def test_an_empty_input_is_arguments_bad_without_a_call(fake, fake_obj, name, empty):
    args = list(a_call(name))
    args[1] = empty
    assert getattr(fake_obj, name)(*args) == L.CKR_ARGUMENTS_BAD
    assert fake.call_count(name) == 0


def test_byte_inputs_in_every_form(fake, fake_obj):
    for given in (b"\x01\x02", bytearray(b"\x01\x02"), memoryview(b"\x01\x02"), L.ckbytelist(b"\x01\x02"),
                  [1, 2], (1, 2)):
        assert fake_obj.C_SetOperationState(session(), given, handle(), handle()) == L.CKR_OK
        assert fake.last_input("C_SetOperationState.pOperationState") == b"\x01\x02"
    same = L.ckbytelist(b"in and out")          # one list as input and output
    fake.set_output("C_DigestEncryptUpdate", b"answer")
    assert fake_obj.C_DigestEncryptUpdate(session(), same, same) == L.CKR_OK
    assert fake.last_input("C_DigestEncryptUpdate.pPart") == b"in and out"
    assert bytes(same) == b"answer"


@pytest.mark.parametrize("name", ADDED)
def test_a_null_entry_is_function_not_supported(fake, cls, name):
    fake.null_entry(name)
    lib = cls()
    try:
        assert lib.Load(fake.path) == L.CKR_OK
        assert getattr(lib, name)(*a_call(name)) == L.CKR_FUNCTION_NOT_SUPPORTED
        assert fake.call_count(name) == 0
    finally:
        lib.Unload()
        fake.null_entry(name, False)


@pytest.mark.parametrize("name", ADDED)
def test_not_loaded_and_unloaded_duplicates_answer_400(fake, cls, name):
    out = L.ckbytelist(b"unchanged")
    assert getattr(cls(), name)(*a_call(name, out)) == L.CKR_CRYPTOKI_NOT_INITIALIZED
    original, duplicate = cls(), cls()
    assert original.Load(fake.path) == L.CKR_OK
    duplicate.Duplicate(original)
    original.Unload()
    assert getattr(duplicate, name)(*a_call(name, out)) == L.CKR_CRYPTOKI_NOT_INITIALIZED
    assert bytes(out) == b"unchanged"


def message(call):
    try:
        call()
    except Exception as e:
        return type(e), str(e)
    return None


@pytest.mark.parametrize("args, expected", [
    ((None, handle(), L.ckattrlist(), handle()),
     (ValueError, "invalid null reference in method 'CPKCS11Lib_C_CopyObject', argument 2 of type 'CK_SESSION_HANDLE'")),
    ((session(), 5, L.ckattrlist(), handle()),
     (TypeError, "in method 'CPKCS11Lib_C_CopyObject', argument 3 of type 'CK_OBJECT_HANDLE'")),
    ((session(), handle(), None, handle()),
     (TypeError, "in method 'CPKCS11Lib_C_CopyObject', argument 4 of type 'std::vector< CK_ATTRIBUTE_SMART >'")),
    ((session(), handle(), [1], handle()),
     (TypeError, "in method 'CPKCS11Lib_C_CopyObject', argument 4 of type 'std::vector< CK_ATTRIBUTE_SMART >'")),
    ((session(), handle(), L.ckattrlist(), None),
     (ValueError, "invalid null reference in method 'CPKCS11Lib_C_CopyObject', argument 5 of type "
                  "'CK_OBJECT_HANDLE &'")),
    ((session(), handle(), L.ckattrlist(), session()),
     (TypeError, "in method 'CPKCS11Lib_C_CopyObject', argument 5 of type 'CK_OBJECT_HANDLE &'")),
    ((session(),), (TypeError, "CPKCS11Lib_C_CopyObject expected 5 arguments, got 2")),
])
def test_argument_errors_copy_object(fake_obj, args, expected):
    assert message(lambda: fake_obj.C_CopyObject(*args)) == expected


@pytest.mark.parametrize("name, args, expected", [
    ("C_SignRecover", (session(), "text", L.ckbytelist()),
     (TypeError, "in method 'CPKCS11Lib_C_SignRecover', argument 3 of type 'std::vector< unsigned char >'")),
    ("C_SignRecover", (session(), None, L.ckbytelist()),
     (TypeError, "in method 'CPKCS11Lib_C_SignRecover', argument 3 of type 'std::vector< unsigned char >'")),
    ("C_SignRecover", (session(), [256], L.ckbytelist()),
     (TypeError, "in method 'CPKCS11Lib_C_SignRecover', argument 3 of type 'std::vector< unsigned char >'")),
    ("C_VerifyRecover", (session(), b"sig", None),
     (ValueError, "invalid null reference in method 'CPKCS11Lib_C_VerifyRecover', argument 4 of type "
                  "'std::vector< unsigned char > &'")),
    ("C_DigestEncryptUpdate", (session(), b"part", bytearray()),
     (TypeError, "in method 'CPKCS11Lib_C_DigestEncryptUpdate', argument 4 of type 'std::vector< unsigned char > &'")),
    ("C_SignRecoverInit", (session(), 5, handle()),
     (TypeError, "in method 'CPKCS11Lib_C_SignRecoverInit', argument 3 of type 'CK_MECHANISM *'")),
    ("C_SetOperationState", (session(), b"s", handle(), None),
     (ValueError, "invalid null reference in method 'CPKCS11Lib_C_SetOperationState', argument 5 of type "
                  "'CK_OBJECT_HANDLE'")),
    ("C_GetFunctionStatus", (handle(),),
     (TypeError, "in method 'CPKCS11Lib_C_GetFunctionStatus', argument 2 of type 'CK_SESSION_HANDLE'")),
])
def test_argument_errors_raise_before_the_provider(fake, fake_obj, name, args, expected):
    assert message(lambda: getattr(fake_obj, name)(*args)) == expected
    assert fake.call_count(name) == 0


def test_keywords_and_a_none_mechanism(fake, fake_obj):
    out = L.ckbytelist()
    assert fake_obj.C_VerifyRecover(hSession=session(), inSignature=b"sig", outData=out) == L.CKR_OK
    assert len(out) == 16
    # None passes a null mechanism, which the fake provider refuses.
    assert fake_obj.C_SignRecoverInit(session(), None, handle(7)) == L.CKR_ARGUMENTS_BAD
    assert fake.call_count("C_SignRecoverInit") == 1


def test_destroyed_arguments_and_library(fake, fake_obj, cls):
    out = L.ckbytelist()
    ll.delete_ckbytelist(out)
    assert message(lambda: fake_obj.C_GetOperationState(session(), out))[0] is TypeError
    gone = cls()
    ll.delete_CPKCS11Lib(gone)
    assert message(lambda: gone.C_GetFunctionStatus(session())) == (
        TypeError, "in method 'CPKCS11Lib_C_GetFunctionStatus', argument 1 of type 'CPKCS11Lib *'")


# --- real providers ------------------------------------------------------------------

def open_token(cls, provider):
    lib = cls()
    assert lib.Load(provider.path) == L.CKR_OK
    s = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(provider.token_slot(), L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, s) == L.CKR_OK
    assert lib.C_Login(s, L.CKU_USER, provider.user_pin.encode()) in (L.CKR_OK, L.CKR_USER_ALREADY_LOGGED_IN)
    return lib, s


@pytest.mark.parametrize("provider", ["softhsm", pytest.param("opencryptoki", marks=pytest.mark.xdist_group("opencryptoki"))])
def test_copy_object_on_a_real_token(request, cls, provider):
    p = request.getfixturevalue(provider)
    lib, s = open_token(cls, p)
    try:
        value = bytes(range(16))
        key = L.CK_OBJECT_HANDLE()
        assert lib.C_CreateObject(s, H.template({
            L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_VALUE: value, L.CKA_TOKEN: False,
            L.CKA_ENCRYPT: True, L.CKA_LABEL: "original", L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True}),
            key) == L.CKR_OK
        copy = L.CK_OBJECT_HANDLE()
        assert lib.C_CopyObject(s, key, H.template({L.CKA_LABEL: "the copy"}), copy) == L.CKR_OK
        assert copy.value() not in (0, key.value())
        read = H.read_attributes(lib, s, copy, [L.CKA_LABEL, L.CKA_VALUE, L.CKA_CLASS])
        assert read[L.CKA_LABEL] == "the copy" and read[L.CKA_VALUE] == value
        assert H.read_attributes(lib, s, key, [L.CKA_LABEL])[L.CKA_LABEL] == "original"
        block = b"sixteen byte blk"
        expected = Cipher(algorithms.AES(value), modes.ECB()).encryptor().update(block)
        assert H.encrypt(lib, s, L.CKM_AES_ECB, copy, block) == expected
        for h in (copy, key):
            assert lib.C_DestroyObject(s, h) == L.CKR_OK
    finally:
        lib.Unload()


def rsa_pair(lib, s):
    return H.generate_key_pair(lib, s, L.CKM_RSA_PKCS_KEY_PAIR_GEN,
                               {L.CKA_MODULUS_BITS: 2048, L.CKA_PUBLIC_EXPONENT: 65537, L.CKA_TOKEN: False,
                                L.CKA_VERIFY_RECOVER: True},
                               {L.CKA_SIGN_RECOVER: True, L.CKA_TOKEN: False})


def test_sign_and_verify_recover_on_opencryptoki(opencryptoki, cls):
    lib, s = open_token(cls, opencryptoki)
    try:
        pub, priv = rsa_pair(lib, s)
        message_ = b"recoverable message"
        assert lib.C_SignRecoverInit(s, H.mechanism(L.CKM_RSA_PKCS), priv) == L.CKR_OK
        signature = L.ckbytelist()
        assert lib.C_SignRecover(s, message_, signature) == L.CKR_OK and len(signature) == 256   # length
        assert lib.C_SignRecover(s, message_, signature) == L.CKR_OK
        attrs = H.read_attributes(lib, s, pub, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
        public = rsa.RSAPublicNumbers(attrs[L.CKA_PUBLIC_EXPONENT], attrs[L.CKA_MODULUS]).public_key()
        assert public.recover_data_from_signature(bytes(signature), padding.PKCS1v15(), None) == message_
        assert lib.C_VerifyRecoverInit(s, H.mechanism(L.CKM_RSA_PKCS), pub) == L.CKR_OK
        recovered = L.ckbytelist(256)
        assert lib.C_VerifyRecover(s, bytes(signature), recovered) == L.CKR_OK
        assert bytes(recovered) == message_
    finally:
        lib.Unload()


def test_operation_state_on_opencryptoki(opencryptoki, cls):
    lib, s = open_token(cls, opencryptoki)
    try:
        assert lib.C_DigestInit(s, H.mechanism(L.CKM_SHA256)) == L.CKR_OK
        assert lib.C_DigestUpdate(s, b"first half, ") == L.CKR_OK
        state = L.ckbytelist()
        rv = lib.C_GetOperationState(s, state)
        if rv == L.CKR_STATE_UNSAVEABLE:
            # Later releases (3.2x) digest through OpenSSL 3, whose contexts cannot be saved.
            pytest.skip("this opencryptoki cannot save a digest's state (C_GetOperationState: CKR_STATE_UNSAVEABLE)")
        assert rv == L.CKR_OK and len(state) > 0    # length
        assert lib.C_GetOperationState(s, state) == L.CKR_OK
        saved = bytes(state)
        out = L.ckbytelist(32)
        assert lib.C_DigestUpdate(s, b"a detour") == L.CKR_OK
        assert lib.C_DigestFinal(s, out) == L.CKR_OK
        assert lib.C_SetOperationState(s, saved, handle(), handle()) == L.CKR_OK
        assert lib.C_DigestUpdate(s, b"second half") == L.CKR_OK
        assert lib.C_DigestFinal(s, out) == L.CKR_OK
        assert bytes(out) == hashlib.sha256(b"first half, second half").digest()
    finally:
        lib.Unload()


def test_softhsm_answers_what_it_lacks(softhsm, cls):
    lib, s = open_token(cls, softhsm)
    try:
        for name in ADDED[1:11]:
            assert getattr(lib, name)(s, *a_call(name)[1:]) == L.CKR_FUNCTION_NOT_SUPPORTED, name
        for name in ADDED[11:]:
            assert getattr(lib, name)(s) == L.CKR_FUNCTION_NOT_PARALLEL
    finally:
        lib.Unload()


# --- threads -------------------------------------------------------------------------

@pytest.mark.threads
def test_arguments_changed_during_a_slow_call(slow):
    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(slow.path) == L.CKR_OK
    try:
        s = open_session(lib)
        assert lib.C_SignRecoverInit(s, H.mechanism(L.CKM_RSA_PKCS), handle()) == L.CKR_OK
        data, out = L.ckbytelist(b"recover me"), L.ckbytelist(32)
        assert during(slow, 150, lambda: lib.C_SignRecover(s, data, out),
                      lambda: (data.clear(), [data.append(1) for _ in range(300)], out.clear())) == L.CKR_OK
        assert bytes(out) == signature(b"recover me")
        data, out = L.ckbytelist(b"part"), L.ckbytelist()
        assert during(slow, 150, lambda: lib.C_DigestEncryptUpdate(s, data, out),
                      lambda: (ll.delete_ckbytelist(data), out.append(9))) == L.CKR_OK
        assert bytes(out) == signature(b"part", 4)
        attrs, new = template(L.CKA_LABEL, L.CKA_ID), handle(4)
        assert during(slow, 150, lambda: lib.C_CopyObject(s, handle(4), attrs, new),
                      lambda: (attrs[0].SetBin(L.CKA_ID, bytes(500)), ll.delete_ckattrlist(attrs))) == L.CKR_OK
        assert new.value() == 304
    finally:
        lib.Unload()


def _encrypt_message(lib, session):
    """A 3.0 method, through the slow provider's 3.2 interface."""
    out = L.ckbytelist(1)
    assert lib.C_EncryptMessage(session, b"param", b"", b"x", out) == L.CKR_OK
    assert bytes(out) == signature(b"x", 1)


OVERLAPPING = {
    "C_SignRecover": lambda lib, session: lib.C_SignRecover(session, b"x", L.ckbytelist(32)),
    "C_EncryptMessage": _encrypt_message,
}


@pytest.mark.threads
@pytest.mark.parametrize("name", OVERLAPPING)
@pytest.mark.parametrize("cls_, overlapped", [(L.CPKCS11Lib, 1), (L.ConcurrentCPKCS11Lib, 3)], ids=class_ids)
def test_only_the_concurrent_class_lets_calls_overlap(slow, cls_, overlapped, name):
    lib = cls_()
    assert lib.Load(slow.path) == L.CKR_OK
    try:
        sessions = [open_session(lib) for _ in range(3)]
        slow.reset(delay_ms=80)
        if overlapped > 1:
            slow.gate(overlapped)             # the calls wait for each other (the plain class's cannot)
        in_threads(3, lambda n: OVERLAPPING[name](lib, sessions[n]))
        assert slow.max_in_flight == overlapped
    finally:
        lib.Unload()
