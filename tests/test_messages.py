"""The message helpers (one AEAD message, one signed message per call),
cancel and their aio forms: on NSS's soft token loaded directly, checked
with cryptography, from the plain and the concurrent class (in a child
process: the soft token keeps process-wide state); on the fake provider
for the calls made, the Final on every path, message signing and
C_SessionCancel, which no provider here answers in full."""
import asyncio
import json
import textwrap
import types

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import aio, helpers
from pkcs11_lowlevel.helpers import PKCS11Error, Sealed
from pkcs11_lowlevel.names import CKG_GENERATE_COUNTER, CKR_AEAD_DECRYPT_FAILED, CKR_OPERATION_CANCEL_FAILED

from support.nss import nss_softokn  # noqa: F401 (a fixture)
from support.processes import run_python

HAS_MESSAGES = hasattr(L.CPKCS11Lib, "C_EncryptMessage")
needs_messages = pytest.mark.skipif(not HAS_MESSAGES, reason="this build's library classes have no PKCS#11 3.0 "
                                    "message methods (C_EncryptMessage)")
needs_reserved = pytest.mark.skipif(not hasattr(L.CPKCS11Lib, "LoadWithReserved"),
                                    reason="this build cannot pass C_Initialize a parameter string (LoadWithReserved)")

AES_KEY, CHACHA_KEY = bytes(range(16)), bytes(range(32, 64))
IV, NONCE = bytes(range(12)), bytes(range(100, 112))
PLAINTEXT, AAD = b"a message of some length", b"associated"
KEY = L.CK_OBJECT_HANDLE()   # the fake takes any handle


@pytest.fixture
def calls(fake, fake_session):
    """The names of the functions the fake heard since the last time asked
    (fake_session's C_Initialize left out, and C_GetInterface, by which the
    library object chooses its interface on first use)."""
    heard = [len(fake.log())]

    def since():
        log = fake.log()
        names = [line.split()[0] for line in log[heard[0]:] if not line.startswith("C_GetInterface")]
        heard[0] = len(log)
        return names
    return since


# --- NSS's soft token --------------------------------------------------------------

NSS = """
    import asyncio, concurrent.futures, ctypes, json
    from pkcs11_lowlevel import LowLevel as L, aio, helpers as H
    from pkcs11_lowlevel.names import CKG_GENERATE_COUNTER
    path, params, concurrent_class, aes_key, chacha_key, iv, nonce, plaintext, aad = ARGS
    # Kept mapped after the unload: the soft token keeps memory past its
    # C_Finalize, which a leak check then sees reachable.
    pinned = ctypes.CDLL(path)
    aes_key, chacha_key, iv, nonce = (bytes.fromhex(x) for x in (aes_key, chacha_key, iv, nonce))
    plaintext, aad = plaintext.encode(), aad.encode()
    GCM, CHACHA = L.CKM_AES_GCM, L.CKM_CHACHA20_POLY1305
    out = {}

    def secret(lib, s, value, key_type):
        key = L.CK_OBJECT_HANDLE()
        H.check("C_CreateObject", lib.C_CreateObject(s, H.template({
            L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: key_type, L.CKA_VALUE: value,
            L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True}), key))
        return key

    def row(m):
        return [m.ciphertext.hex(), m.iv.hex(), m.tag.hex()]

    def error(call):
        try:
            call()
        except H.PKCS11Error as e:
            return [e.function, e.rv]
        return None

    with H.loaded(path, init_reserved=params, concurrent=concurrent_class) as lib, H.session(lib, 1, rw=True) as s:
        aes, chacha = secret(lib, s, aes_key, L.CKK_AES), secret(lib, s, chacha_key, L.CKK_CHACHA20)
        made = [H.encrypt_message(lib, s, GCM, aes, plaintext, aad=aad, iv=iv),
                H.encrypt_message(lib, s, GCM, aes, plaintext, aad=aad, iv=iv, tag_bits=96),
                *(H.encrypt_message(lib, s, GCM, aes, plaintext, aad=aad) for _ in range(2)),
                H.encrypt_message(lib, s, CHACHA, chacha, plaintext, aad=aad, iv=nonce),
                H.encrypt_message(lib, s, GCM, aes, plaintext, aad=aad, fixed=b"fixd",
                                  generator=CKG_GENERATE_COUNTER)]
        out["sealed"] = [row(m) for m in made]
        out["opened"] = [H.decrypt_message(lib, s, GCM, aes, m, aad=aad).decode() for m in made[:4] + made[5:]]
        out["opened"].append(H.decrypt_message(lib, s, CHACHA, chacha, made[4].ciphertext, aad=aad,
                                               iv=made[4].iv, tag=made[4].tag).decode())
        out["bad"] = [error(lambda: H.decrypt_message(lib, s, GCM, aes, made[0]._replace(tag=bytes(16)), aad=aad)),
                      error(lambda: H.decrypt_message(lib, s, CHACHA, chacha, made[4], aad=b"other"))]
        # The session has no message operation left: a new one starts.
        out["after"] = H.decrypt_message(lib, s, GCM, aes, made[0], aad=aad).decode()
        out["cancel"] = error(lambda: H.cancel(lib, s))
        out["sign"] = error(lambda: H.sign_message(lib, s, L.CKM_SHA256_HMAC, aes, plaintext))

        async def awaited():
            m = await aio.encrypt_message(lib, s, GCM, aes, plaintext, aad=aad, fixed=b"aio!",
                                          generator=CKG_GENERATE_COUNTER)
            return m, await aio.decrypt_message(lib, s, GCM, aes, m, aad=aad)
        m, back = asyncio.run(awaited())
        aio.shutdown(lib)
        out["aio"] = [row(m), back.decode()]

        # Threads, each with a session of its own, at once.
        def worker(n):
            with H.session(lib, 1) as own:
                m = H.encrypt_message(lib, own, GCM, aes, plaintext * n, aad=aad)
                return row(m) + [H.decrypt_message(lib, own, GCM, aes, m, aad=aad) == plaintext * n]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            out["threads"] = list(pool.map(worker, range(1, 9)))
    print(json.dumps(out))
"""


@needs_messages
@needs_reserved
@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("concurrent", [False, True], ids=["CPKCS11Lib", "ConcurrentCPKCS11Lib"])
def test_aead_messages_on_nss_agree_with_cryptography(nss_softokn, concurrent):
    args = (nss_softokn.path, nss_softokn.no_database, concurrent, AES_KEY.hex(), CHACHA_KEY.hex(), IV.hex(),
            NONCE.hex(), PLAINTEXT.decode(), AAD.decode())
    result = run_python(textwrap.dedent(NSS).replace("ARGS", repr(args)), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    out = json.loads(result.stdout)
    sealed = [Sealed(*(bytes.fromhex(x) for x in m)) for m in out["sealed"]]
    given, short, first, second, chacha, counted = sealed
    full = AESGCM(AES_KEY).encrypt(IV, PLAINTEXT, AAD)
    assert given == (full[:-16], IV, full[-16:])
    assert short == (full[:-16], IV, full[-16:-4])          # a shorter tag is the tag's first bytes
    for m in (first, second, counted):                      # the IVs the provider wrote
        assert len(m.iv) == 12 and AESGCM(AES_KEY).decrypt(m.iv, m.ciphertext + m.tag, AAD) == PLAINTEXT
    assert first.iv != second.iv and counted.iv[:4] == b"fixd"
    assert chacha.ciphertext + chacha.tag == ChaCha20Poly1305(CHACHA_KEY).encrypt(NONCE, PLAINTEXT, AAD)
    assert chacha.iv == NONCE
    assert out["opened"] == [PLAINTEXT.decode()] * 6 and out["after"] == PLAINTEXT.decode()
    bad_tag = (L.CKR_ENCRYPTED_DATA_INVALID, CKR_AEAD_DECRYPT_FAILED)
    assert [function for function, _ in out["bad"]] == ["C_DecryptMessage"] * 2
    assert all(rv in bad_tag for _, rv in out["bad"])
    assert out["cancel"] == ["C_SessionCancel", CKR_OPERATION_CANCEL_FAILED]   # nothing was active
    assert out["sign"] == ["C_MessageSignInit", L.CKR_FUNCTION_NOT_SUPPORTED]  # NSS has no message signing
    (ciphertext, iv, tag), back = out["aio"]
    assert bytes.fromhex(iv)[:4] == b"aio!" and back == PLAINTEXT.decode()
    assert AESGCM(AES_KEY).decrypt(bytes.fromhex(iv), bytes.fromhex(ciphertext + tag), AAD) == PLAINTEXT
    for n, (ciphertext, iv, tag, opened) in enumerate(out["threads"], 1):
        assert opened
        assert AESGCM(AES_KEY).decrypt(bytes.fromhex(iv), bytes.fromhex(ciphertext + tag), AAD) == PLAINTEXT * n
    assert len({iv for _, iv, _, _ in out["threads"]}) == len(out["threads"])


# --- the fake provider ---------------------------------------------------------------

@needs_messages
def test_an_aead_message_is_init_length_bytes_final_with_what_the_provider_wrote(fake, fake_session, calls):
    lib, session = fake_session
    fake.set_output("C_EncryptMessage", b"ciphertext")
    fake.set_message_output("iv", b"\xa5")
    fake.set_message_output("tag", b"\x5a")
    sealed = helpers.encrypt_message(lib, session, L.CKM_AES_GCM, KEY, PLAINTEXT, aad=AAD, fixed=b"fixd",
                                     generator=CKG_GENERATE_COUNTER, tag_bits=96)
    assert sealed == Sealed(b"ciphertext", b"fixd" + b"\xa5" * 8, b"\x5a" * 12)
    assert calls() == ["C_MessageEncryptInit", "C_EncryptMessage", "C_EncryptMessage", "C_MessageEncryptFinal"]
    assert fake.last_input("C_EncryptMessage.pAssociatedData") == AAD
    assert fake.last_input("C_EncryptMessage.pPlaintext") == PLAINTEXT


@needs_messages
@pytest.mark.parametrize("call, args, failing", [
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), "C_EncryptMessage"),
    ("encrypt_message", (L.CKM_CHACHA20_POLY1305, KEY, PLAINTEXT), "C_EncryptMessage"),
    ("decrypt_message", (L.CKM_AES_GCM, KEY, b"ciphertext"), "C_DecryptMessage"),
    ("sign_message", (L.CKM_ECDSA, KEY, PLAINTEXT), "C_SignMessage"),
    ("verify_message", (L.CKM_ECDSA, KEY, PLAINTEXT, b"signature"), "C_VerifyMessage"),
])
@pytest.mark.parametrize("rv", [CKR_AEAD_DECRYPT_FAILED, L.CKR_DEVICE_ERROR])
def test_the_final_ends_the_operation_whatever_the_message_call_answers(fake, fake_session, calls, call, args,
                                                                       failing, rv):
    lib, session = fake_session
    kwargs = {"iv": NONCE, "tag": bytes(16)} if call == "decrypt_message" else {}
    if call == "encrypt_message":
        kwargs["iv"] = NONCE
    fake.set_rv(failing, rv)
    with pytest.raises(PKCS11Error) as raised:
        getattr(helpers, call)(lib, session, *args, **kwargs)
    assert (raised.value.function, raised.value.rv) == (failing, rv)
    final = {"encrypt_message": "C_MessageEncryptFinal", "decrypt_message": "C_MessageDecryptFinal",
             "sign_message": "C_MessageSignFinal", "verify_message": "C_MessageVerifyFinal"}[call]
    assert calls()[-1] == final


@needs_messages
@pytest.mark.parametrize("form", [bytes, bytearray, memoryview, L.ckbytelist])
def test_the_message_calls_take_the_native_sized_path(fake, fake_session, calls, form):
    """caller_sized of C_EncryptMessage, C_DecryptMessage and C_SignMessage
    is one native call (not the Python version): the length query, then the
    bytes, the data read in any byte form, what the provider wrote through
    the record in its lists."""
    from pkcs11_lowlevel import _speedups
    lib, session = fake_session
    fake.set_output("C_EncryptMessage", b"ciphertext")
    fake.set_output("C_DecryptMessage", PLAINTEXT)
    fake.set_output("C_SignMessage", b"signature")
    fake.set_message_output("tag", b"\x5a")
    iv, tag = L.ckbytelist(IV), L.ckbytelist(16)
    params = L.CK_GCM_MESSAGE_PARAMS()
    params.pIv, params.ulIvLen, params.pTag, params.ulTagBits = iv, len(IV), tag, 128
    data = form(PLAINTEXT)
    assert lib.C_MessageEncryptInit(session, helpers.mechanism(L.CKM_AES_GCM), KEY) == L.CKR_OK
    assert _speedups.caller_sized(lib.C_EncryptMessage, (session, params, form(AAD), data)) == b"ciphertext"
    assert bytes(tag) == b"\x5a" * 16 and bytes(iv) == IV
    assert calls() == ["C_MessageEncryptInit"] + ["C_EncryptMessage"] * 2
    assert fake.last_input("C_EncryptMessage.pPlaintext") == PLAINTEXT
    assert fake.last_input("C_EncryptMessage.pAssociatedData") == AAD
    assert _speedups.caller_sized(lib.C_DecryptMessage, (session, params, b"", data)) == PLAINTEXT
    assert _speedups.caller_sized(lib.C_SignMessage, (session, None, data)) == b"signature"
    assert calls() == ["C_DecryptMessage"] * 2 + ["C_SignMessage"] * 2
    # What the native side leaves to the Python version: empty data, a
    # parameter of no form the methods take.
    assert _speedups.caller_sized(lib.C_EncryptMessage, (session, params, b"", form(b""))) is NotImplemented
    assert _speedups.caller_sized(lib.C_EncryptMessage, (session, 5, b"", data)) is NotImplemented
    assert calls() == []
    fake.set_rv("C_EncryptMessage", L.CKR_DEVICE_ERROR)
    with pytest.raises(PKCS11Error, match="C_EncryptMessage returned CKR_DEVICE_ERROR"):
        _speedups.caller_sized(lib.C_EncryptMessage, (session, params, b"", data))


@needs_messages
def test_a_refused_init_calls_no_final_and_a_refused_final_is_raised(fake, fake_session, calls):
    lib, session = fake_session
    fake.set_rv("C_MessageSignInit", L.CKR_KEY_TYPE_INCONSISTENT)
    with pytest.raises(PKCS11Error, match="C_MessageSignInit returned CKR_KEY_TYPE_INCONSISTENT"):
        helpers.sign_message(lib, session, L.CKM_ECDSA, KEY, PLAINTEXT)
    assert calls() == ["C_MessageSignInit"]
    fake.set_rv("C_MessageEncryptFinal", L.CKR_DEVICE_ERROR)
    with pytest.raises(PKCS11Error, match="C_MessageEncryptFinal returned CKR_DEVICE_ERROR"):
        helpers.encrypt_message(lib, session, L.CKM_AES_GCM, KEY, PLAINTEXT, iv=IV)


@needs_messages
def test_message_signing_and_verifying(fake, fake_session, calls):
    lib, session = fake_session
    fake.set_output("C_SignMessage", b"signature")
    assert helpers.sign_message(lib, session, L.CKM_ECDSA, KEY, PLAINTEXT) == b"signature"
    assert calls() == ["C_MessageSignInit", "C_SignMessage", "C_SignMessage", "C_MessageSignFinal"]
    assert fake.last_input("C_SignMessage.pData") == PLAINTEXT
    assert helpers.verify_message(lib, session, L.CKM_ECDSA, KEY, PLAINTEXT, b"signature") is True
    assert fake.last_input("C_VerifyMessage.pSignature") == b"signature"
    calls()
    for rv in (L.CKR_SIGNATURE_INVALID, L.CKR_SIGNATURE_LEN_RANGE):
        fake.set_rv("C_VerifyMessage", rv)
        assert helpers.verify_message(lib, session, L.CKM_ECDSA, KEY, PLAINTEXT, b"signature") is False
        assert calls() == ["C_MessageVerifyInit", "C_VerifyMessage", "C_MessageVerifyFinal"]


@needs_messages
def test_cancel_passes_its_flags_and_raises_as_check_does(fake, fake_session):
    lib, session = fake_session
    helpers.cancel(lib, session)
    helpers.cancel(lib, session, L.CKF_MESSAGE_ENCRYPT)
    flags = [int(line.split("flags=")[1].split()[0], 0) for line in fake.log() if line.startswith("C_SessionCancel")]
    assert flags == [helpers.ALL_OPERATIONS, L.CKF_MESSAGE_ENCRYPT]
    fake.set_rv("C_SessionCancel", CKR_OPERATION_CANCEL_FAILED)
    with pytest.raises(PKCS11Error, match=r"^C_SessionCancel returned CKR_OPERATION_CANCEL_FAILED \(0x202\)$"):
        helpers.cancel(lib, session, L.CKF_SIGN)


@needs_messages
def test_the_aio_forms_take_the_helpers_keywords(fake, fake_session, calls):
    lib, session = fake_session
    fake.set_output("C_EncryptMessage", b"ciphertext")
    fake.set_output("C_DecryptMessage", PLAINTEXT)
    fake.set_message_output("tag", b"\x01")

    async def main():
        sealed = await aio.encrypt_message(lib, session, L.CKM_AES_GCM, KEY, PLAINTEXT, aad=AAD, iv=IV)
        opened = await aio.decrypt_message(lib, session, L.CKM_AES_GCM, KEY, sealed, aad=AAD)
        await aio.cancel(lib, session, flags=L.CKF_DECRYPT)
        return sealed, opened
    try:
        sealed, opened = asyncio.run(main())
    finally:
        aio.shutdown(lib)
    assert sealed == Sealed(b"ciphertext", IV, b"\x01" * 16) and opened == PLAINTEXT
    assert fake.last_input("C_DecryptMessage.pAssociatedData") == AAD
    assert calls()[-1] == "C_SessionCancel"


@pytest.mark.parametrize("call, args, kwargs, error", [
    ("encrypt_message", (L.CKM_AES_CBC, KEY, PLAINTEXT), {"iv": IV}, ValueError),           # no AEAD mechanism
    ("encrypt_message", (L.CKM_CHACHA20_POLY1305, KEY, PLAINTEXT), {}, ValueError),         # a nonce is the caller's
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), {"tag_bits": 130}, ValueError),
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), {"tag_bits": 0}, ValueError),
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), {"fixed": bytes(13)}, ValueError),  # longer than the IV
    # A counter starts again in each call's operation: without a fixed part, the same IV every time.
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), {"generator": CKG_GENERATE_COUNTER}, ValueError),
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), {"iv": "an IV"}, TypeError),
    ("encrypt_message", (L.CKM_AES_GCM, KEY, "text"), {"iv": IV}, TypeError),
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), {"aad": 5, "iv": IV}, TypeError),
    ("decrypt_message", (L.CKM_AES_GCM, KEY, b"ciphertext"), {"iv": IV}, TypeError),        # no tag
    ("decrypt_message", (L.CKM_AES_GCM, KEY, Sealed(b"c", IV, bytes(16))), {"iv": IV}, TypeError),
    ("decrypt_message", (L.CKM_CHACHA20_POLY1305, KEY, b"c"), {"iv": NONCE, "tag": bytes(12)}, ValueError),
    ("cancel", (), {"flags": "all"}, TypeError),
])
def test_bad_arguments_are_refused_before_the_provider_sees_anything(fake_session, calls, call, args, kwargs, error):
    lib, session = fake_session
    with pytest.raises(error):
        getattr(helpers, call)(lib, session, *args, **kwargs)
    assert calls() == []


@pytest.mark.parametrize("call, args, function", [
    ("encrypt_message", (L.CKM_AES_GCM, KEY, PLAINTEXT), "C_EncryptMessage"),
    ("sign_message", (L.CKM_ECDSA, KEY, PLAINTEXT), "C_SignMessage"),
    ("cancel", (), "C_SessionCancel"),
])
def test_a_library_object_without_the_methods_answers_as_a_provider_without_them(call, args, function):
    """An older build's library object (here an object with no methods at
    all) gives the error a provider without the function would."""
    with pytest.raises(PKCS11Error) as raised:
        getattr(helpers, call)(types.SimpleNamespace(), L.CK_SESSION_HANDLE(), *args)
    assert (raised.value.function, raised.value.rv) == (function, L.CKR_FUNCTION_NOT_SUPPORTED)
    assert "this build of pkcs11_lowlevel has no" in str(raised.value)

