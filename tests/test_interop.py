"""pkcs11_lowlevel.interop on the SoftHSM2 test token: keys generated on
the token come out as `cryptography` keys that verify the token's
signatures; keys and certificates made by `cryptography` go onto the token
and work there (signatures checked by `cryptography`, the certificate read
back byte for byte); ECDSA signatures convert both ways; EC parameters
are the OIDs' DER as openssl writes them."""
import datetime
import hashlib
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, padding, rsa, x448, x25519
from cryptography.x509.oid import NameOID

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import interop
from pkcs11_lowlevel.helpers import caller_sized, check, loaded, logged_in, mechanism, read_attributes, template

from support.processes import without_sanitizer


@pytest.fixture
def session(softhsm):
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm.token_slot(), softhsm.user_pin, rw=True) as s:
        yield lib, s


def sign(lib, s, key, mech, data):
    check("C_SignInit", lib.C_SignInit(s, mechanism(mech), key))
    return caller_sized(lib.C_Sign, s, data)


@pytest.mark.parametrize("curve", ["secp256r1", "secp384r1", "secp521r1"])
def test_ec_public_key_out_and_signatures_both_ways(session, curve):
    lib, s = session
    public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        s, mechanism(L.CKM_EC_KEY_PAIR_GEN), template({L.CKA_TOKEN: False, L.CKA_EC_PARAMS: interop.ec_params(curve),
                                                        L.CKA_VERIFY: True}),
        template({L.CKA_TOKEN: False, L.CKA_SIGN: True}), public, private))
    key = interop.public_key(lib, s, public)
    assert isinstance(key, ec.EllipticCurvePublicKey) and key.curve.name == curve
    digest = hashlib.sha256(b"message").digest()
    raw = sign(lib, s, private, L.CKM_ECDSA, digest)
    der = interop.ecdsa_to_der(raw)
    key.verify(der, b"message", ec.ECDSA(hashes.SHA256()))          # the token's signature, checked outside
    assert interop.ecdsa_from_der(der, key) == raw
    # A signature made outside, converted for the token, verifies there.
    outside = ec.generate_private_key(key.curve)
    imported = interop.import_public_key(lib, s, outside.public_key(), extra={L.CKA_TOKEN: False})
    theirs = interop.ecdsa_from_der(outside.sign(b"message", ec.ECDSA(hashes.SHA256())), key.curve)
    assert len(theirs) == 2 * ((key.curve.key_size + 7) // 8)
    check("C_VerifyInit", lib.C_VerifyInit(s, mechanism(L.CKM_ECDSA), imported))
    assert lib.C_Verify(s, digest, theirs) == L.CKR_OK


def test_rsa_keys_both_ways(session):
    lib, s = session
    outside = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = interop.import_private_key(lib, s, outside, label="imported rsa", id=b"\x07",
                                         extra={L.CKA_TOKEN: False})
    attrs = read_attributes(lib, s, private, [L.CKA_SENSITIVE, L.CKA_PRIVATE_EXPONENT, L.CKA_LABEL, L.CKA_ID])
    assert attrs[L.CKA_SENSITIVE] is True and attrs[L.CKA_PRIVATE_EXPONENT].name == "SENSITIVE"
    assert (attrs[L.CKA_LABEL], attrs[L.CKA_ID]) == ("imported rsa", b"\x07")
    signature = sign(lib, s, private, L.CKM_SHA256_RSA_PKCS, b"data")
    outside.public_key().verify(signature, b"data", padding.PKCS1v15(), hashes.SHA256())
    # The private key object gives its public half.
    assert interop.public_key(lib, s, private).public_numbers() == outside.public_key().public_numbers()
    public = interop.import_public_key(lib, s, outside.public_key(), extra={L.CKA_TOKEN: False})
    assert interop.public_key(lib, s, public).public_numbers() == outside.public_key().public_numbers()


def test_ec_private_key_in(session):
    lib, s = session
    outside = ec.generate_private_key(ec.SECP256R1())
    private = interop.import_private_key(lib, s, outside, extra={L.CKA_TOKEN: False})
    digest = hashlib.sha256(b"data").digest()
    raw = sign(lib, s, private, L.CKM_ECDSA, digest)
    outside.public_key().verify(interop.ecdsa_to_der(raw), b"data", ec.ECDSA(hashes.SHA256()))


def test_certificate_in_and_out(session):
    lib, s = session
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "interop test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(0x80 << 64).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    handle = interop.import_certificate(lib, s, cert, label="cert", id=b"\x01", extra={L.CKA_TOKEN: False})
    assert interop.certificate(lib, s, handle) == cert
    attrs = read_attributes(lib, s, handle, [L.CKA_SUBJECT, L.CKA_ISSUER, L.CKA_SERIAL_NUMBER])
    assert attrs[L.CKA_SUBJECT] == attrs[L.CKA_ISSUER] == name.public_bytes()
    # The serial number's DER INTEGER needs a leading zero byte: its top bit is set.
    assert attrs[L.CKA_SERIAL_NUMBER] == bytes.fromhex("020a00800000000000000000")


@pytest.mark.tooling
@pytest.mark.parametrize("names, openssl", [
    (("secp256r1", "P-256", "prime256v1", ec.SECP256R1, ec.SECP256R1()), "prime256v1"),
    (("secp384r1", "p-384"), "secp384r1"),
    (("secp521r1",), "secp521r1"),
    (("secp256k1",), "secp256k1"),
    (("brainpoolP256r1",), "brainpoolP256r1"),
])
def test_ec_params_match_openssl(names, openssl):
    der = subprocess.run(["openssl", "ecparam", "-name", openssl, "-outform", "DER"], capture_output=True,
                         check=True, env=without_sanitizer()).stdout
    for name in names:
        assert interop.ec_params(name) == der
    assert interop.curve_from_params(der).name.lower() == names[0].lower()


def test_bad_inputs():
    with pytest.raises(ValueError, match="unknown curve"):
        interop.ec_params("P-255")
    with pytest.raises(ValueError, match="names no curve"):
        interop.curve_from_params(b"\x06\x03\x2b\x65\x70")
    with pytest.raises(ValueError, match="two halves"):
        interop.ecdsa_to_der(b"\x01\x02\x03")
    with pytest.raises(ValueError, match="does not fit"):
        interop.ecdsa_from_der(interop.ecdsa_to_der(b"\xff" * 64), 16)
    dsa_key = dsa.generate_private_key(key_size=1024)
    with pytest.raises(TypeError, match="only RSA, EC, Edwards and Montgomery private keys"):
        interop.private_key_template(dsa_key)
    with pytest.raises(TypeError, match="only RSA, EC, Edwards and Montgomery public keys"):
        interop.public_key_template(dsa_key.public_key())
