"""pkcs11_lowlevel.interop on the SoftHSM2 test token: keys generated on
the token come out as `cryptography` keys that verify the token's
signatures; keys and certificates made by `cryptography` go onto the token
and work there (signatures checked by `cryptography`, the certificate read
back byte for byte); ECDSA signatures convert both ways; EC parameters
are the OIDs' DER as openssl writes them."""
import ctypes
import datetime
import hashlib
import subprocess
import sys

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa, x448, x25519
from cryptography.x509.oid import NameOID

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import helpers, interop
from pkcs11_lowlevel.helpers import (caller_sized, check, generate_key_pair, loaded, logged_in, mechanism,
                                     read_attributes, template)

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
    key = ed25519.Ed25519PrivateKey.generate()       # each given where the other is wanted
    with pytest.raises(TypeError, match="only RSA, EC, Edwards and Montgomery private keys.*Ed25519PublicKey"):
        interop.private_key_template(key.public_key())
    with pytest.raises(TypeError, match="only RSA, EC, Edwards and Montgomery public keys.*Ed25519PrivateKey"):
        interop.public_key_template(key)


# --- Edwards and Montgomery keys ------------------------------------------------------

# (curve, the `cryptography` private key class, its DER PrintableString form)
EDWARDS = [("ed25519", ed25519.Ed25519PrivateKey, b"\x13\x0cedwards25519"),
           ("ed448", ed448.Ed448PrivateKey, b"\x13\x0aedwards448")]
MONTGOMERY = [("x25519", x25519.X25519PrivateKey, b"\x13\x0acurve25519"),
              ("x448", x448.X448PrivateKey, b"\x13\x08curve448")]


def openssl_verifies(public_key, signature, data, tmp_path):
    """openssl's own EdDSA check of `signature` over `data`."""
    (tmp_path / "pub.pem").write_bytes(public_key.public_bytes(serialization.Encoding.PEM,
                                                               serialization.PublicFormat.SubjectPublicKeyInfo))
    (tmp_path / "data").write_bytes(data)
    (tmp_path / "sig").write_bytes(signature)
    out = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(tmp_path / "pub.pem"), "-rawin",
                          "-in", str(tmp_path / "data"), "-sigfile", str(tmp_path / "sig")],
                         capture_output=True, env=without_sanitizer(), timeout=60)
    return out.returncode == 0


@pytest.mark.parametrize("form", ["oid", "printable"])
@pytest.mark.parametrize("curve, key_class, printable", EDWARDS)
def test_edwards_keys_generated_on_the_token_sign_for_cryptography_and_openssl(session, tmp_path, curve, key_class,
                                                                              printable, form):
    """A key pair made through the helpers with the curve named either way
    (SoftHSM2 keeps the form it is given): its public key comes out as
    cryptography's, which with openssl verifies the token's CKM_EDDSA
    signatures, with and without the optional parameter record."""
    lib, s = session
    params = interop.ec_params(curve) if form == "oid" else printable
    public, private = generate_key_pair(lib, s, L.CKM_EC_EDWARDS_KEY_PAIR_GEN,
                                        {L.CKA_TOKEN: False, L.CKA_EC_PARAMS: params, L.CKA_VERIFY: True},
                                        {L.CKA_TOKEN: False, L.CKA_SIGN: True})
    assert read_attributes(lib, s, public, [L.CKA_EC_PARAMS])[L.CKA_EC_PARAMS] == params
    key = interop.public_key(lib, s, public)
    assert isinstance(key, type(key_class.generate().public_key()))
    data = bytes(range(256)) * 300      # more than one C_SignUpdate's worth: EdDSA signs it whole
    signature = helpers.sign(lib, s, L.CKM_EDDSA, private, data)
    key.verify(signature, data)
    assert openssl_verifies(key, signature, data, tmp_path)
    plain = L.CK_EDDSA_PARAMS()
    plain.phFlag = False
    assert helpers.sign(lib, s, mechanism(L.CKM_EDDSA, plain), private, data) == signature   # deterministic
    assert helpers.verify(lib, s, L.CKM_EDDSA, public, data, signature) is True
    assert helpers.verify(lib, s, L.CKM_EDDSA, public, data[:-1], signature) is False
    assert not openssl_verifies(key, signature, data[:-1], tmp_path)


@pytest.mark.parametrize("curve, key_class, printable", EDWARDS)
def test_edwards_keys_from_cryptography_work_on_the_token(session, curve, key_class, printable):
    """Imported private keys sign on the token exactly as cryptography
    does (EdDSA is deterministic: CKA_VALUE is the raw private key);
    imported public keys verify cryptography's signatures and come back
    out as the same key."""
    lib, s = session
    outside = key_class.generate()
    private = interop.import_private_key(lib, s, outside, label="imported " + curve, id=b"\x0e",
                                         extra={L.CKA_TOKEN: False})
    attrs = read_attributes(lib, s, private, [L.CKA_KEY_TYPE, L.CKA_SENSITIVE, L.CKA_VALUE, L.CKA_EC_PARAMS,
                                              L.CKA_LABEL])
    assert attrs[L.CKA_KEY_TYPE] == L.CKK_EC_EDWARDS and attrs[L.CKA_SENSITIVE] is True
    assert attrs[L.CKA_VALUE].name == "SENSITIVE" and attrs[L.CKA_LABEL] == "imported " + curve
    assert attrs[L.CKA_EC_PARAMS] == interop.ec_params(curve)
    assert helpers.sign(lib, s, L.CKM_EDDSA, private, b"data") == outside.sign(b"data")
    public = interop.import_public_key(lib, s, outside.public_key(), extra={L.CKA_TOKEN: False})
    assert helpers.verify(lib, s, L.CKM_EDDSA, public, b"data", outside.sign(b"data")) is True
    assert helpers.verify(lib, s, L.CKM_EDDSA, public, b"date", outside.sign(b"data")) is False
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    assert interop.public_key(lib, s, public).public_bytes(*raw) == outside.public_key().public_bytes(*raw)


def ulong(n):
    return n.to_bytes(ctypes.sizeof(ctypes.c_ulong), sys.byteorder)


@pytest.mark.parametrize("form", ["oid", "printable"])
@pytest.mark.parametrize("point", ["der", "bare"])
@pytest.mark.parametrize("key_type, curve, key_class, printable",
                         [("CKK_EC_EDWARDS", *c) for c in EDWARDS] + [("CKK_EC_MONTGOMERY", *c) for c in MONTGOMERY])
def test_public_keys_read_from_either_form(fake, key_type, curve, key_class, printable, point, form):
    """What no SoftHSM2 key holds: a Montgomery key, and a bare CKA_EC_POINT
    (some providers write the raw key without its OCTET STRING). The
    template written for the key holds the OID that cryptography's own
    SubjectPublicKeyInfo names; the key read back is the one written."""
    outside = key_class.generate().public_key()
    written = interop.public_key_template(outside, extra={L.CKA_TOKEN: False})
    spki = outside.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert written[L.CKA_KEY_TYPE] == getattr(L, key_type) and written[L.CKA_EC_PARAMS] in spki
    assert (L.CKA_VERIFY in written) == (key_type == "CKK_EC_EDWARDS")
    raw = outside.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert written[L.CKA_EC_POINT] == bytes((4, len(raw))) + raw
    fake.set_attribute(L.CKA_KEY_TYPE, ulong(getattr(L, key_type)))
    fake.set_attribute(L.CKA_EC_PARAMS, written[L.CKA_EC_PARAMS] if form == "oid" else printable)
    fake.set_attribute(L.CKA_EC_POINT, written[L.CKA_EC_POINT] if point == "der" else raw)
    with loaded(fake.path) as lib:
        back = interop.public_key(lib, L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE())
    assert type(back) is type(outside) and back.public_bytes(serialization.Encoding.Raw,
                                                             serialization.PublicFormat.Raw) == raw


@pytest.mark.parametrize("key_type, params, point, message", [
    ("CKK_EC_EDWARDS", "06032b656e", "0420" + "11" * 32, "names no Edwards curve"),        # X25519's OID
    ("CKK_EC_MONTGOMERY", "130c656477617264733235353139", "0420" + "11" * 32, "names no Montgomery curve"),
    ("CKK_EC_EDWARDS", "06032b6570", "0421" + "11" * 33, "33 bytes, not the 32 of an ed25519"),
    ("CKK_EC_EDWARDS", "06032b6571", "0420" + "11" * 32, "32 bytes, not the 57 of an ed448"),
    ("CKK_EC_EDWARDS", "06032b6570", "11" * 10, "not a DER element"),
    ("CKK_EC_EDWARDS", "130b6564776172647332353531", "0420" + "11" * 32, "names no Edwards curve"),
])
def test_edwards_keys_that_do_not_fit(fake, key_type, params, point, message):
    fake.set_attribute(L.CKA_KEY_TYPE, ulong(getattr(L, key_type)))
    fake.set_attribute(L.CKA_EC_PARAMS, bytes.fromhex(params))
    fake.set_attribute(L.CKA_EC_POINT, bytes.fromhex(point))
    with loaded(fake.path) as lib, pytest.raises(ValueError, match=message):
        interop.public_key(lib, L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE())


@pytest.mark.parametrize("curve, key_class, printable", MONTGOMERY)
def test_montgomery_private_key_template(curve, key_class, printable):
    """X25519 and X448 keys derive, never sign; CKA_VALUE is the raw key."""
    key = key_class.generate()
    attrs = interop.private_key_template(key, label="x")
    assert attrs[L.CKA_KEY_TYPE] == L.CKK_EC_MONTGOMERY and attrs[L.CKA_DERIVE] is True and L.CKA_SIGN not in attrs
    assert attrs[L.CKA_EC_PARAMS] == interop.ec_params(curve) and attrs[L.CKA_SENSITIVE] is True
    assert attrs[L.CKA_VALUE] == key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                                   serialization.NoEncryption())


@pytest.mark.parametrize("curve", ["ed25519", "secp256r1"])
def test_an_empty_message_leaves_the_session_free(session, curve):
    """SoftHSM2's CKM_EDDSA and CKM_ECDSA are single-part, and the module
    takes no empty data to C_Sign or C_Verify: the Final that sign and
    verify give empty data is refused (CKR_OPERATION_NOT_INITIALIZED, the
    operation kept by SoftHSM2). The helpers end it: the next operation
    on the session starts."""
    lib, s = session
    edwards = curve.startswith("ed")
    mech = L.CKM_EDDSA if edwards else L.CKM_ECDSA
    public, private = generate_key_pair(
        lib, s, L.CKM_EC_EDWARDS_KEY_PAIR_GEN if edwards else L.CKM_EC_KEY_PAIR_GEN,
        {L.CKA_TOKEN: False, L.CKA_EC_PARAMS: interop.ec_params(curve), L.CKA_VERIFY: True},
        {L.CKA_TOKEN: False, L.CKA_SIGN: True})
    for attempt in (lambda: helpers.sign(lib, s, mech, private, b""),
                    lambda: helpers.verify(lib, s, mech, public, b"", b"\1" * 64)):
        with pytest.raises(helpers.PKCS11Error, match="CKR_OPERATION_NOT_INITIALIZED.*single-part"):
            attempt()
    signature = helpers.sign(lib, s, mech, private, b"\0" * 32)
    assert helpers.verify(lib, s, mech, public, b"\0" * 32, signature) is True
