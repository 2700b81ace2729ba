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
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel import helpers
from pkcs11_lowlevel.curves import ec_params
from pkcs11_lowlevel.helpers import (PKCS11Error, SessionPool, decrypt, digest, encrypt, find_objects,
                                     generate_key, generate_key_pair, logged_in, mechanism, read_attributes, sign,
                                     verify)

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
    operations; one session."""
    lib = lib_class(request.param)()
    assert lib.Load(fake.path) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
    fake.track_operations()
    yield lib, session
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
    with pytest.raises(PKCS11Error, match="announced an empty %s" % what) as raised:
        helper(lib, session, *args(b"data"))
    assert raised.value.function == function and raised.value.rv == L.CKR_GENERAL_ERROR
    assert not fake.operation_active(init)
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
        with pytest.raises(PKCS11Error, match="announced an empty"):
            caller_sized(getattr(lib, function), session, b"data")
        assert not fake.operation_active(init)
        assert (lib.C_SignInit(session, mech, KEY) if function == "C_Sign" else lib.C_DigestInit(session, mech)) == 0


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


@pytest.mark.parametrize("mech", [L.CKM_SHA256_RSA_PKCS, L.CKM_EDDSA])
def test_a_mechanism_of_another_key_type_on_an_ec_key(user, mech):
    """SoftHSM2 starts the operation and answers its length query with CKR_OK
    and 0 bytes (an RSA mechanism on an EC key; an Ed25519 key does the same):
    PKCS11Error, and the session signs with ECDSA next."""
    lib, s = user
    public, private = generate_key_pair(lib, s, L.CKM_EC_KEY_PAIR_GEN,
                                        {L.CKA_TOKEN: False, L.CKA_VERIFY: True,
                                         L.CKA_EC_PARAMS: ec_params("secp256r1")},
                                        {L.CKA_TOKEN: False, L.CKA_SIGN: True})
    with pytest.raises(PKCS11Error, match="C_Sign returned .*announced an empty signature"):
        sign(lib, s, mech, private, b"data")
    signature = sign(lib, s, L.CKM_ECDSA, private, hashlib.sha256(b"data").digest())
    point = read_attributes(lib, s, public, [L.CKA_EC_POINT]).get_bytes(L.CKA_EC_POINT)
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    key.verify(der, b"data", ec.ECDSA(hashes.SHA256()))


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
