"""Signing and verification on SoftHSM2, single and multi-part: RSA PKCS#1
v1.5, RSA-PSS and ECDSA, each signature checked with the `cryptography`
package, and signatures made outside verified by the token. The conventions
of C_Sign, C_SignFinal and the input-only methods are in test_encryption.py."""
import pytest

from pkcs11_lowlevel import LowLevel
from pkcs11_lowlevel.helpers import mechanism

from support.token import P256, ec_public_key, rsa_public_key


L = LowLevel
MESSAGE = b"The quick brown fox jumps over the lazy dog. " * 40


def sign(token, m, key, data, parts=None):
    assert token.call("C_SignInit", m, key) == 0
    out = L.ckbytelist()
    if parts is None:
        assert token.call("C_Sign", data, out) == 0  # length query
        assert token.call("C_Sign", data, out) == 0
    else:
        for i in range(0, len(data), parts):
            assert token.call("C_SignUpdate", data[i:i + parts]) == 0
        assert token.call("C_SignFinal", out) == 0
        assert token.call("C_SignFinal", out) == 0
    return bytes(out)


def verify(token, m, key, data, signature, parts=None):
    assert token.call("C_VerifyInit", m, key) == 0
    if parts is None:
        return token.call("C_Verify", data, signature)
    for i in range(0, len(data), parts):
        assert token.call("C_VerifyUpdate", data[i:i + parts]) == 0
    return token.call("C_VerifyFinal", signature)


def pss_params():
    p = L.CK_RSA_PKCS_PSS_PARAMS()
    p.hashAlg, p.mgf, p.sLen = L.CKM_SHA256, L.CKG_MGF1_SHA256, 32
    return p


@pytest.fixture
def rsa(token):
    pub, priv = token.rsa_key_pair()
    return pub, priv, rsa_public_key(token, pub)


@pytest.mark.parametrize("parts", [None, 1, 100])
class TestSoftHSM:
    def test_rsa_pkcs1(self, token, rsa, parts):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        pub, priv, public_key = rsa
        m = mechanism(L.CKM_SHA256_RSA_PKCS)
        signature = sign(token, m, priv, MESSAGE, parts)
        assert len(signature) == 256
        public_key.verify(signature, MESSAGE, padding.PKCS1v15(), hashes.SHA256())
        assert verify(token, m, pub, MESSAGE, signature, parts) == L.CKR_OK
        assert verify(token, m, pub, MESSAGE + b"!", signature, parts) == L.CKR_SIGNATURE_INVALID

    def test_rsa_pss(self, token, rsa, parts):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        pub, priv, public_key = rsa
        p = pss_params()
        m = mechanism(L.CKM_SHA256_RSA_PKCS_PSS, p)
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
        signature = sign(token, m, priv, MESSAGE, parts)
        public_key.verify(signature, MESSAGE, pss, hashes.SHA256())
        assert verify(token, m, pub, MESSAGE, signature, parts) == L.CKR_OK


def test_softhsm_ecdsa(token):
    """SoftHSM2 2.6 signs with plain CKM_ECDSA over a hash made outside."""
    import hashlib
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, encode_dss_signature
    pub, priv = token.ec_key_pair(P256)
    public_key = ec_public_key(token, pub)
    m = mechanism(L.CKM_ECDSA)
    digest = hashlib.sha256(MESSAGE).digest()
    signature = sign(token, m, priv, digest)
    assert len(signature) == 64  # r and s, 32 bytes each
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    public_key.verify(der, digest, ec.ECDSA(Prehashed(hashes.SHA256())))
    assert verify(token, m, pub, digest, signature) == L.CKR_OK
    assert verify(token, m, pub, digest, signature[:-1] + bytes([signature[-1] ^ 1])) == L.CKR_SIGNATURE_INVALID


def test_softhsm_raw_rsa_pkcs_is_hash_and_sign(token, rsa):
    """PKCS#1 v1.5 is deterministic: CKM_RSA_PKCS over the DigestInfo of the
    hash gives the bytes of CKM_SHA256_RSA_PKCS over the message."""
    import hashlib
    pub, priv, _ = rsa
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(MESSAGE).digest()
    raw = sign(token, mechanism(L.CKM_RSA_PKCS), priv, digest_info)
    assert raw == sign(token, mechanism(L.CKM_SHA256_RSA_PKCS), priv, MESSAGE)
    assert verify(token, mechanism(L.CKM_RSA_PKCS), pub, digest_info, raw) == L.CKR_OK


def test_softhsm_short_signature_list(token, rsa):
    pub, priv, _ = rsa
    assert token.call("C_SignInit", mechanism(L.CKM_SHA256_RSA_PKCS), priv) == 0
    short = L.ckbytelist(b"\x01" * 100)
    assert token.call("C_Sign", MESSAGE, short) == L.CKR_BUFFER_TOO_SMALL
    assert bytes(short) == b"\x01" * 100
    longer = L.ckbytelist(300)
    assert token.call("C_Sign", MESSAGE, longer) == 0
    assert len(longer) == 256


def test_softhsm_verifies_outside_signatures(token):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    numbers = private_key.public_key().public_numbers()
    pub = token.create([(L.CKA_CLASS, L.CKO_PUBLIC_KEY), (L.CKA_KEY_TYPE, L.CKK_RSA), (L.CKA_TOKEN, False),
                       (L.CKA_VERIFY, True), (L.CKA_MODULUS, numbers.n.to_bytes(256, "big")),
                       (L.CKA_PUBLIC_EXPONENT, numbers.e.to_bytes(3, "big"))])
    pkcs1 = private_key.sign(MESSAGE, padding.PKCS1v15(), hashes.SHA256())
    assert verify(token, mechanism(L.CKM_SHA256_RSA_PKCS), pub, MESSAGE, pkcs1, 7) == L.CKR_OK
    pss = private_key.sign(MESSAGE, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                           hashes.SHA256())
    p = pss_params()
    m = mechanism(L.CKM_SHA256_RSA_PKCS_PSS, p)
    assert verify(token, m, pub, MESSAGE, pss) == L.CKR_OK
    assert verify(token, m, pub, MESSAGE[1:], pss) == L.CKR_SIGNATURE_INVALID
