"""The whole-operation helpers (sign, verify, encrypt, decrypt, digest, and
their aio forms) leave the session free for the next operation on every
path: arguments they cannot pass are refused before the Init, a provider
that announces an empty signature or digest is refused, and whatever fails
after the Init ends the operation. On the fake provider tracking operations
as PKCS#11 has them, on SoftHSM2, and in an aio service whose pool threads
keep their sessions."""
import asyncio
import hashlib
import os

import pytest

from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel import helpers
from pkcs11_lowlevel.helpers import (OperationActiveError, PKCS11Error, SessionPool, decrypt, digest, encrypt,
                                     find_objects, generate_key, logged_in, mechanism, sign, verify)

from support.processes import run_python
from support.services import LIB_CLASSES, check_signature, lib_class, private_key, rsa_token_key

KEY = L.CK_OBJECT_HANDLE()

# helper, its arguments after (lib, session) with `data` standing for the
# data, the Init it calls and the call that ends the operation.
OPERATIONS = {
    "sign": (sign, lambda data: (L.CKM_SHA256_RSA_PKCS, KEY, data), "C_SignInit", "C_Sign"),
    "verify": (verify, lambda data: (L.CKM_SHA256_RSA_PKCS, KEY, data, b"signature"), "C_VerifyInit", "C_Verify"),
    "encrypt": (encrypt, lambda data: (L.CKM_AES_CBC_PAD, KEY, data), "C_EncryptInit", "C_Encrypt"),
    "decrypt": (decrypt, lambda data: (L.CKM_AES_CBC_PAD, KEY, data), "C_DecryptInit", "C_Decrypt"),
    "digest": (digest, lambda data: (L.CKM_SHA256, data), "C_DigestInit", "C_Digest"),
}


@pytest.fixture(params=LIB_CLASSES)
def tracked(request, fake):
    """A library object of each class on the fake provider, which tracks
    operations; one session. The fake offers no 3.x interface: operations
    end without C_SessionCancel (test_session_cancel_ends_the_operation_where_there_is_one)."""
    fake.set_interfaces("2.40")
    lib = lib_class(request.param)()
    assert lib.Load(fake.path) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
    fake.track_operations()
    yield lib, session
    lib.Unload()


@pytest.mark.parametrize("lib_name", LIB_CLASSES)
def test_session_cancel_ends_the_operation_where_there_is_one(fake, lib_name):
    """With a 3.x interface, a signature announced empty is ended by
    C_SessionCancel with CKF_SIGN: no other call of the operation."""
    lib = lib_class(lib_name)()
    assert lib.Load(fake.path) == L.CKR_OK
    try:
        session = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
        fake.track_operations()
        fake.set_claimed_len("C_Sign", 0)
        with pytest.raises(PKCS11Error, match="announced an empty signature"):
            sign(lib, session, L.CKM_SHA256_RSA_PKCS, KEY, b"data")
        assert not fake.operation_active("C_SignInit")
        assert fake.call_count("C_Sign") == 1 and fake.call_count("C_SignUpdate") == 0
        assert [line for line in fake.log() if line.startswith("C_SessionCancel ")] == [
            "C_SessionCancel hSession=0x%x flags=0x%x" % (session.value(), L.CKF_SIGN)]
    finally:
        lib.Unload()


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize("data", ["text", 5, [1, 2, 300], 1.5, object()])
def test_data_it_cannot_pass_is_refused_before_the_init(fake, tracked, name, data):
    lib, session = tracked
    helper, args, init, last = OPERATIONS[name]
    with pytest.raises(TypeError, match="must be bytes-like"):
        helper(lib, session, *args(data))
    assert fake.call_count(init) == 0 and fake.call_count(last) == 0
    assert not fake.operation_active(init)


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize("data", [b"data", bytearray(b"data"), memoryview(b"data"), [100, 97, 116, 97],
                                  L.ckbytelist(b"data"), memoryview(b"xdxaxtxa")[1::2]])
def test_every_byte_input_the_module_takes_is_taken(fake, tracked, name, data):
    lib, session = tracked
    helper, args, init, last = OPERATIONS[name]
    helper(lib, session, *args(data))
    assert fake.last_input(last + (".pEncryptedData" if name == "decrypt" else ".pData")) == b"data"
    assert not fake.operation_active(init)


@pytest.mark.parametrize("name, function, what", [
    ("sign", "C_Sign", "signature"), ("digest", "C_Digest", "digest"), ("encrypt", "C_Encrypt", "ciphertext")])
def test_an_empty_answer_to_the_length_query_is_the_providers_fault(fake, tracked, name, function, what):
    """CKR_OK and 0 bytes where the result cannot be empty: PKCS11Error, and
    the operation that the length query left active is ended."""
    lib, session = tracked
    helper, args, init, last = OPERATIONS[name]
    if name == "encrypt":
        fake.set_output(function, b"")        # 0 bytes announced, and given
    else:
        fake.set_claimed_len(function, 0)     # 0 bytes announced, whatever is given
    if name == "sign":
        # Ended by C_SignUpdate's error (SoftHSM2's for a single-part mechanism).
        fake.set_rv("C_SignUpdate", L.CKR_OPERATION_NOT_INITIALIZED, 1)
    with pytest.raises(PKCS11Error, match="announced an empty %s" % what) as raised:
        helper(lib, session, *args(b"data"))
    assert raised.value.function == function and raised.value.rv == L.CKR_GENERAL_ERROR
    assert not isinstance(raised.value, OperationActiveError)
    assert not fake.operation_active(init)
    if name == "sign":
        # No signature was asked for: the length query was the only C_Sign.
        assert fake.call_count("C_Sign") == 1 and fake.last_input("C_SignUpdate.pPart") == b"data"
    fake.set_claimed_len(function, None)
    fake.set_output(function, b"output")
    assert helper(lib, session, *args(b"data")) == b"output"
    assert not fake.operation_active(init)


@pytest.mark.parametrize("function", ["C_Sign", "C_Digest"])
def test_caller_sized_refuses_an_empty_signature_or_digest_too(fake, tracked, function):
    lib, session = tracked
    init = function + "Init"
    mech = mechanism(L.CKM_SHA256)
    assert (lib.C_SignInit(session, mech, KEY) if function == "C_Sign" else lib.C_DigestInit(session, mech)) == 0
    fake.set_claimed_len(function, 0)
    for caller_sized in (helpers.caller_sized, helpers.python.caller_sized):
        fake.set_rv("C_SignUpdate", L.CKR_OPERATION_NOT_INITIALIZED, fake.call_count("C_SignUpdate") + 1)
        with pytest.raises(PKCS11Error, match="announced an empty"):
            caller_sized(getattr(lib, function), session, b"data")
        assert not fake.operation_active(init)
        assert (lib.C_SignInit(session, mech, KEY) if function == "C_Sign" else lib.C_DigestInit(session, mech)) == 0


@pytest.mark.parametrize("data", [b"data", b""])
@pytest.mark.parametrize("caller_sized", [helpers.caller_sized, helpers.python.caller_sized])
def test_an_empty_signature_that_no_call_can_end_without_risk(fake, tracked, data, caller_sized):
    """C_SignUpdate goes on (CKR_OK): no signature is asked for, the
    operation stays active and OperationActiveError says to renew the
    session, with its handle."""
    lib, session = tracked
    function = "C_Sign" if data else "C_SignFinal"
    assert lib.C_SignInit(session, mechanism(L.CKM_SHA256_RSA_PKCS), KEY) == L.CKR_OK
    fake.set_claimed_len(function, 0)
    with pytest.raises(OperationActiveError, match="announced an empty signature.*still active.*renew the session"
                       ) as raised:
        caller_sized(lib.C_Sign, session, data)
    error = raised.value
    assert (error.function, error.rv, error.session) == (function, L.CKR_GENERAL_ERROR, session.value())
    assert fake.operation_active("C_SignInit")
    assert fake.call_count(function) == 1 and fake.call_count("C_SignUpdate") == 1
    assert fake.last_input("C_SignUpdate.pPart") == (data or b"\0")


@pytest.mark.parametrize("caller_sized", [helpers.caller_sized, helpers.python.caller_sized])
def test_an_empty_result_that_may_be_empty_ends_the_operation(fake, tracked, caller_sized):
    """A decryption of nothing but padding: the empty plaintext is fetched,
    which ends the operation (a length query alone would leave it active)."""
    lib, session = tracked
    fake.set_output("C_Decrypt", b"")
    assert lib.C_DecryptInit(session, mechanism(L.CKM_AES_CBC_PAD), KEY) == L.CKR_OK
    assert caller_sized(lib.C_Decrypt, session, b"x" * 16) == b""
    assert not fake.operation_active("C_Decrypt")


@pytest.mark.parametrize("name", ["sign", "encrypt", "decrypt", "digest"])
def test_a_provider_that_never_takes_the_buffer_it_asked_for(fake, tracked, name):
    """The length query announces less than the output every time, so each
    fetch answers CKR_BUFFER_TOO_SMALL: after its rounds the helper ends the
    operation into a buffer of its own and raises CKR_BUFFER_TOO_SMALL."""
    lib, session = tracked
    helper, args, init, last = OPERATIONS[name]
    fake.set_claimed_len(last, 5)
    with pytest.raises(PKCS11Error, match="CKR_BUFFER_TOO_SMALL"):
        helper(lib, session, *args(b"data"))
    assert not fake.operation_active(init)


@pytest.mark.parametrize("name", ["sign", "digest"])
def test_empty_data_goes_to_the_final_and_ends_there(fake, tracked, name):
    lib, session = tracked
    helper, args, init, last = OPERATIONS[name]
    fake.set_claimed_len(last + "Final", 0, 1)
    fake.set_rv("C_SignUpdate", L.CKR_OPERATION_NOT_INITIALIZED, 1)
    with pytest.raises(PKCS11Error, match="announced an empty"):
        helper(lib, session, *args(b""))
    assert not fake.operation_active(init)
    assert len(helper(lib, session, *args(b""))) in (32, 64)


def test_verify_of_empty_inputs(fake, tracked):
    lib, session = tracked
    # An empty signature: the module's own answer, before the Init.
    with pytest.raises(PKCS11Error, match="C_Verify returned CKR_ARGUMENTS_BAD"):
        verify(lib, session, L.CKM_SHA256_HMAC, KEY, b"data", b"")
    assert fake.call_count("C_VerifyInit") == 0
    # Empty data: the operation over no data, Init then Final.
    assert verify(lib, session, L.CKM_SHA256_HMAC, KEY, b"", b"signature")
    assert fake.call_count("C_VerifyFinal") == 1 and fake.last_input("C_VerifyFinal.pSignature") == b"signature"
    fake.set_rv("C_VerifyFinal", L.CKR_SIGNATURE_INVALID)
    assert not verify(lib, session, L.CKM_SHA256_HMAC, KEY, b"", b"signature")
    assert not fake.operation_active("C_VerifyInit")


@pytest.mark.parametrize("function", ["C_EncryptFinal", "C_DecryptFinal"])
@pytest.mark.parametrize("refusals", [2, 3])
def test_a_final_that_asks_for_more_room(fake, tracked, function, refusals):
    """encrypt and decrypt of nothing end with their provider-sized Final,
    whose fetch answers CKR_BUFFER_TOO_SMALL `refusals` times: asked again,
    within three rounds the result; after them, CKR_BUFFER_TOO_SMALL, the
    operation ended by one more round."""
    lib, session = tracked
    helper = encrypt if function == "C_EncryptFinal" else decrypt
    for call in range(refusals):
        fake.set_rv(function, L.CKR_BUFFER_TOO_SMALL, 2 * call + 2)
    if refusals < 3:
        assert helper(lib, session, L.CKM_AES_CBC_PAD, KEY, b"") == bytes(range(1, 17))
    else:
        with pytest.raises(PKCS11Error, match="CKR_BUFFER_TOO_SMALL"):
            helper(lib, session, L.CKM_AES_CBC_PAD, KEY, b"")
    assert fake.call_count(function) == 2 * refusals + 2
    assert not fake.operation_active(function)


# --- SoftHSM2 -------------------------------------------------------------------------

@pytest.fixture(params=LIB_CLASSES)
def user(request, softhsm, softhsm_slot):
    lib = lib_class(request.param)()
    assert lib.Load(softhsm.path) == L.CKR_OK
    with logged_in(lib, softhsm_slot, softhsm.user_pin) as s:
        yield lib, s
    lib.Unload()


# A mechanism that does not fit the key, in a process of its own: SoftHSM2
# built with a newer OpenSSL crashes when asked for such a signature. The key
# pair is made in a session of its own (a session's objects go with it), the
# signing done in the SessionPool's session; each line printed is one step.
MISFIT = """
import asyncio, os, sys
from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel.curves import ec_params
from pkcs11_lowlevel.helpers import (OperationActiveError, PKCS11Error, SessionPool, caller_sized,
                                     generate_key_pair, logged_in, mechanism, sign, verify)

cls, curve, mech, use_aio = os.environ["CLS"], os.environ["CURVE"], int(os.environ["MECH"]), "AIO" in os.environ
lib = getattr(L, cls)()
assert lib.Load(os.environ["PROVIDER"]) == 0
slot, pin = int(os.environ["SLOT"]), os.environ["PIN"]
ed = curve == "ed25519"
fit = L.CKM_EDDSA if ed else L.CKM_ECDSA
data = b"\\x01" * 32
with logged_in(lib, slot, pin) as keys, SessionPool(lib, slot, pin) as pool:
    public, private = generate_key_pair(
        lib, keys, L.CKM_EC_EDWARDS_KEY_PAIR_GEN if ed else L.CKM_EC_KEY_PAIR_GEN,
        {L.CKA_TOKEN: False, L.CKA_VERIFY: True,
         L.CKA_EC_PARAMS: bytes.fromhex("06032b6570") if ed else ec_params(curve)},   # id-Ed25519
        {L.CKA_TOKEN: False, L.CKA_SIGN: True})
    if use_aio:
        aio.executor(lib, workers=1)       # one thread: the next job gets its session
        async def main():
            for m in (mech, fit):
                try:
                    signature = await aio.sign(lib, pool, m, private, data)
                    print("signed", verify(lib, keys, fit, public, data, signature))
                except PKCS11Error as e:
                    print(type(e).__name__, e)
        asyncio.run(main())
        aio.shutdown(lib)
    else:
        s = pool.session()
        try:
            sign(lib, s, mech, private, data)
        except PKCS11Error as e:
            print(type(e).__name__, e)
            print("session", e.session == s.value() if isinstance(e, OperationActiveError) else None)
        rv = lib.C_SignInit(s, mechanism(fit), private)
        print("init", rv)
        if rv == L.CKR_OK:
            signature = caller_sized(lib.C_Sign, s, data)
        else:
            s = pool.renew()
            signature = sign(lib, s, fit, private, data)
        print("signed", verify(lib, keys, fit, public, data, signature))
lib.Unload()
print("done")
"""


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("cls", LIB_CLASSES)
@pytest.mark.parametrize("curve, mech, left_active", [
    ("secp256r1", L.CKM_SHA256_RSA_PKCS, True), ("secp256r1", L.CKM_RSA_PKCS, False),
    ("secp256r1", L.CKM_EDDSA, False), ("ed25519", L.CKM_SHA256_RSA_PKCS, True), ("ed25519", L.CKM_ECDSA, False)])
def test_a_mechanism_of_another_key_type_on_an_ec_key(softhsm, softhsm_slot, cls, curve, mech, left_active):
    """SoftHSM2 starts the operation and answers its length query with CKR_OK
    and 0 bytes: PKCS11Error, and no signature is asked for. A single-part
    mechanism's operation is ended by C_SignUpdate, and the session signs
    with the key's own mechanism next; a hash-and-sign one's goes on, and
    nothing ends it safely: OperationActiveError, the session busy until
    SessionPool.renew() gives a new one, which signs."""
    lines = run_misfit(softhsm, softhsm_slot, cls, curve, mech)
    error = "C_Sign returned CKR_GENERAL_ERROR (0x5): its length query announced an empty signature"
    if left_active:
        assert lines[0].startswith("OperationActiveError " + error) and "renew the session" in lines[0], lines
        assert lines[1:] == ["session True", "init %d" % L.CKR_OPERATION_ACTIVE, "signed True", "done"]
    else:
        assert lines[0].startswith("PKCS11Error " + error) and lines[0].endswith("the operation was ended"), lines
        assert lines[1:] == ["session None", "init 0", "signed True", "done"]


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("cls", LIB_CLASSES)
def test_aio_renews_the_session_that_a_failed_sign_left_busy(softhsm, softhsm_slot, cls):
    """One pool thread: the job after the one that raised OperationActiveError
    runs on the thread's new session."""
    lines = run_misfit(softhsm, softhsm_slot, cls, "secp256r1", L.CKM_SHA256_RSA_PKCS, AIO="1")
    assert lines[0].startswith("OperationActiveError C_Sign returned CKR_GENERAL_ERROR"), lines
    assert lines[1:] == ["signed True", "done"]


def run_misfit(softhsm, softhsm_slot, cls, curve, mech, **env):
    lib_class(cls)
    if curve == "ed25519" and "ASAN_OPTIONS" in os.environ:
        # SoftHSM2 leaves 37 bytes of OpenSSL's behind for an Ed25519 key,
        # and is unloaded before they could be named in a suppression.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    result = run_python(MISFIT, env={"PROVIDER": softhsm.path, "SLOT": str(softhsm_slot), "PIN": softhsm.user_pin,
                                     "CLS": cls, "CURVE": curve, "MECH": str(mech), **env})
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    return result.stdout.splitlines()


def test_each_helper_with_data_it_cannot_pass_then_with_good_data(user, softhsm, softhsm_slot):
    lib, s = user
    aes = generate_key(lib, s, L.CKM_AES_KEY_GEN, {L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16, L.CKA_ENCRYPT: True,
                                                   L.CKA_DECRYPT: True})
    cbc = mechanism(L.CKM_AES_CBC_PAD, b"\x00" * 16)
    with rsa_token_key(lib, softhsm_slot, softhsm.user_pin) as (key_id, public_key):
        key = private_key(lib, s, key_id)
        [public] = find_objects(lib, s, {L.CKA_CLASS: L.CKO_PUBLIC_KEY, L.CKA_ID: key_id})
        calls = [
            lambda data: check_signature(public_key, b"text", sign(lib, s, L.CKM_SHA256_RSA_PKCS, key, data)),
            lambda data: verify(lib, s, L.CKM_SHA256_RSA_PKCS, public, data,
                                sign(lib, s, L.CKM_SHA256_RSA_PKCS, key, b"text")) or pytest.fail("invalid"),
            lambda data: decrypt(lib, s, cbc, aes, encrypt(lib, s, cbc, aes, data)) == b"text" or pytest.fail("no"),
            lambda data: digest(lib, s, L.CKM_SHA256, data) == hashlib.sha256(b"text").digest() or pytest.fail("no"),
        ]
        for call in calls:
            for bad in ("text", 7):
                with pytest.raises(TypeError):
                    call(bad)
                call(b"text")


@pytest.mark.threads
@pytest.mark.parametrize("cls", LIB_CLASSES)
def test_aio_service_after_one_bad_request(softhsm, softhsm_slot, cls):
    """4 pool threads, each with its session of a SessionPool; one request
    with data the helper cannot pass, then 100 good ones: none fails."""
    lib = lib_class(cls)()
    assert lib.Load(softhsm.path) == L.CKR_OK
    try:
        with rsa_token_key(lib, softhsm_slot, softhsm.user_pin) as (key_id, public_key), \
                SessionPool(lib, softhsm_slot, softhsm.user_pin) as pool:
            aio.executor(lib, workers=4)

            async def main():
                [key] = await aio.find_objects(lib, pool, {L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_ID: key_id})
                with pytest.raises(TypeError):
                    await aio.sign(lib, pool, L.CKM_SHA256_RSA_PKCS, key, "text")
                messages = [os.urandom(20) for _ in range(100)]
                results = await asyncio.gather(*(aio.sign(lib, pool, L.CKM_SHA256_RSA_PKCS, key, m)
                                                 for m in messages), return_exceptions=True)
                return messages, results

            messages, results = asyncio.run(main())
            failed = [r for r in results if isinstance(r, BaseException)]
            assert not failed, "%d of 100 failed, first: %r" % (len(failed), failed[0])
            for m, signature in zip(messages, results):
                check_signature(public_key, m, signature)
    finally:
        aio.shutdown(lib)
        lib.Unload()
