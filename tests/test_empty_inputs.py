"""Nothing in, something out: the helpers give the digest, MAC, signature and
AEAD tag of empty data (through the operation's Final; the module's own
single-part calls keep refusing an empty input), and zero random bytes
without asking the provider. Results are checked with hashlib, hmac and
`cryptography`."""
import hashlib
import hmac
import json
import os
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import caller_sized, check, loaded, logged_in, mechanism, random_bytes, template

from support.processes import python_path


@pytest.fixture
def user_session(softhsm, softhsm_slot):
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as session:
        yield lib, session


def secret(lib, session, key_type, value, **usage):
    handle = L.CK_OBJECT_HANDLE()
    check("C_CreateObject", lib.C_CreateObject(session, template({
        L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: key_type, L.CKA_TOKEN: False, L.CKA_VALUE: value,
        **{getattr(L, "CKA_" + name.upper()): flag for name, flag in usage.items()}}), handle))
    return handle


@pytest.mark.parametrize("data", [b"", bytearray(), memoryview(b""), L.ckbytelist()])
def test_digest_of_nothing(user_session, data):
    lib, session = user_session
    check("C_DigestInit", lib.C_DigestInit(session, mechanism(L.CKM_SHA256)))
    assert caller_sized(lib.C_Digest, session, data) == hashlib.sha256(b"").digest()
    # the operation is over: the session takes a new one
    check("C_DigestInit", lib.C_DigestInit(session, mechanism(L.CKM_SHA256)))
    assert caller_sized(lib.C_Digest, session, b"x") == hashlib.sha256(b"x").digest()


def test_the_module_still_refuses_an_empty_single_part_input(user_session):
    lib, session = user_session
    check("C_DigestInit", lib.C_DigestInit(session, mechanism(L.CKM_SHA256)))
    assert lib.C_Digest(session, b"", L.ckbytelist()) == L.CKR_ARGUMENTS_BAD
    lib.C_DigestFinal(session, L.ckbytelist(32))


def test_hmac_of_nothing(user_session):
    lib, session = user_session
    value = bytes(range(32))
    key = secret(lib, session, L.CKK_GENERIC_SECRET, value, sign=True)
    check("C_SignInit", lib.C_SignInit(session, mechanism(L.CKM_SHA256_HMAC), key))
    assert caller_sized(lib.C_Sign, session, b"") == hmac.new(value, b"", hashlib.sha256).digest()


def test_signature_over_nothing(user_session):
    lib, session = user_session
    public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        session, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
        template({L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 1024, L.CKA_PUBLIC_EXPONENT: 65537}),
        template({L.CKA_TOKEN: False, L.CKA_SIGN: True}), public, private))
    check("C_SignInit", lib.C_SignInit(session, mechanism(L.CKM_SHA256_RSA_PKCS), private))
    signature = caller_sized(lib.C_Sign, session, b"")
    from pkcs11_lowlevel.helpers import read_attributes
    attrs = read_attributes(lib, session, public, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
    key = rsa.RSAPublicNumbers(attrs.get_int(L.CKA_PUBLIC_EXPONENT), attrs.get_int(L.CKA_MODULUS)).public_key()
    key.verify(signature, b"", padding.PKCS1v15(), hashes.SHA256())


def test_gcm_tag_of_nothing(user_session):
    lib, session = user_session
    value, iv, aad = bytes(range(16)), bytes(12), b"header"
    key = secret(lib, session, L.CKK_AES, value, encrypt=True)
    gcm = L.CK_GCM_PARAMS()
    iv_list, aad_list = L.ckbytelist(iv), L.ckbytelist(aad)
    gcm.pIv, gcm.ulIvLen, gcm.ulIvBits = iv_list, len(iv), 96
    gcm.pAAD, gcm.ulAADLen, gcm.ulTagBits = aad_list, len(aad), 128
    check("C_EncryptInit", lib.C_EncryptInit(session, mechanism(L.CKM_AES_GCM, gcm), key))
    assert caller_sized(lib.C_Encrypt, session, b"") == AESGCM(value).encrypt(iv, b"", aad)


def test_zero_random_bytes_ask_nothing(fake):
    with loaded(fake.path) as lib:
        assert random_bytes(lib, L.CK_SESSION_HANDLE(), 0) == b""
        assert fake.call_count("C_GenerateRandom") == 0
        assert len(random_bytes(lib, L.CK_SESSION_HANDLE(), 3)) == 3
        assert fake.call_count("C_GenerateRandom") == 1


@pytest.mark.fresh_interpreter
def test_inspector_zero_random_bytes(softhsm):
    env = {k: v for k, v in os.environ.items() if k != "PKCS11_PROVIDER"}
    env["PYTHONPATH"] = python_path(env)
    out = subprocess.run([sys.executable, "-m", "pkcs11_lowlevel", "--json", "--provider", softhsm.path, "random", "0"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["bytes"] == ""
