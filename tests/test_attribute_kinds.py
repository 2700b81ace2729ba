"""The table of attribute kinds (pkcs11_lowlevel.kinds) and what follows it:
the helpers' encoding and decoding, Attributes' accessors and repr, each kind
both ways on SoftHSM2 (and on the fake provider where SoftHSM2 cannot store
a kind), checked with `cryptography` where a value's meaning matters."""
import datetime
import hashlib
import hmac
import pathlib
import sys

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import (caller_sized, check, find_token, loaded, logged_in, mechanism, read_attributes,
                                     template)
from pkcs11_lowlevel.kinds import KINDS, ULONG_BYTES, Kind, kind_of

ULONG = ULONG_BYTES


def ulong(n):
    return n.to_bytes(ULONG, sys.byteorder)


# --- the table -------------------------------------------------------------------

def test_every_published_attribute_type_has_a_kind():
    surface = pathlib.Path(__file__).parent / "surface" / "constants.txt"
    published = {n for n in surface.read_text().split() if n.startswith("CKA_")}
    assert published and {getattr(L, n) for n in published} == set(KINDS)
    assert [t for t, k in KINDS.items() if k is Kind.BY_CLASS] == [L.CKA_VALUE]


def test_the_module_own_predicates_agree_with_the_table():
    attr = L.CK_ATTRIBUTE_SMART()
    for attr_type, kind in KINDS.items():
        attr.SetType(attr_type)
        for predicate, implied in (("IsBool", Kind.BOOL), ("IsNum", Kind.ULONG), ("IsString", Kind.TEXT),
                                   ("IsAttributeList", Kind.TEMPLATE)):
            if getattr(attr, predicate)():
                assert kind is implied, (hex(attr_type), predicate)


@pytest.mark.parametrize("name, kind", [
    ("CKA_CERTIFICATE_CATEGORY", Kind.ULONG), ("CKA_PRIME_BITS", Kind.ULONG), ("CKA_AUTH_PIN_FLAGS", Kind.ULONG),
    ("CKA_MECHANISM_TYPE", Kind.ULONG), ("CKA_NAME_HASH_ALGORITHM", Kind.ULONG), ("CKA_URL", Kind.TEXT),
    ("CKA_UNIQUE_ID", Kind.TEXT), ("CKA_OTP_TIME", Kind.TEXT), ("CKA_START_DATE", Kind.DATE),
    ("CKA_ALLOWED_MECHANISMS", Kind.MECHANISMS), ("CKA_DERIVE_TEMPLATE", Kind.TEMPLATE),
    ("CKA_PUBLIC_EXPONENT", Kind.BIG_INTEGER), ("CKA_PRIME", Kind.BIG_INTEGER), ("CKA_EC_POINT", Kind.BYTES),
    ("CKA_OTP_COUNTER", Kind.BYTES), ("CKA_COLOR", Kind.BOOL), ("CKA_OTP_USER_FRIENDLY_MODE", Kind.BOOL)])
def test_kinds_beyond_the_module_own_lists(name, kind):
    assert KINDS[getattr(L, name)] is kind


@pytest.mark.parametrize("object_class, key_type, kind", [
    (None, None, Kind.BY_CLASS), ("CKO_SECRET_KEY", None, Kind.BYTES), ("CKO_CERTIFICATE", None, Kind.BYTES),
    ("CKO_DATA", None, Kind.BYTES), ("CKO_PRIVATE_KEY", None, Kind.BY_CLASS),
    ("CKO_PRIVATE_KEY", "CKK_EC", Kind.BIG_INTEGER), ("CKO_PRIVATE_KEY", "CKK_DSA", Kind.BIG_INTEGER),
    ("CKO_PUBLIC_KEY", "CKK_DH", Kind.BIG_INTEGER), ("CKO_PUBLIC_KEY", "CKK_EC", Kind.BYTES),
    ("CKO_PRIVATE_KEY", "CKK_EC_EDWARDS", Kind.BYTES), ("CKO_PRIVATE_KEY", "CKK_GOSTR3410", Kind.BYTES)])
def test_value_kind_follows_class_and_key_type(object_class, key_type, kind):
    assert kind_of(L.CKA_VALUE, object_class and getattr(L, object_class), key_type and getattr(L, key_type)) is kind


# --- encoding ----------------------------------------------------------------------

@pytest.mark.parametrize("pairs, expected", [
    ({L.CKA_TOKEN: True}, b"\x01"),
    ({L.CKA_VALUE_LEN: 32}, ulong(32)),
    ({L.CKA_CERTIFICATE_CATEGORY: 2}, ulong(2)),
    ({L.CKA_PUBLIC_EXPONENT: 65537}, b"\x01\x00\x01"),
    ({L.CKA_PUBLIC_EXPONENT: 0}, b"\x00"),
    ({L.CKA_MODULUS: (1 << 2047) | 1}, b"\x80" + bytes(254) + b"\x01"),
    ({L.CKA_PUBLIC_EXPONENT: b"\x00\x03"}, b"\x00\x03"),        # bytes are the encoding, kept as given
    ({L.CKA_LABEL: "a\0b é"}, b"a\0b \xc3\xa9"),
    ({L.CKA_URL: b"http://x"}, b"http://x"),
    ({L.CKA_START_DATE: datetime.date(2024, 2, 29)}, b"20240229"),
    ({L.CKA_END_DATE: None}, b""),
    ({L.CKA_ALLOWED_MECHANISMS: (L.CKM_SHA256, L.CKM_AES_GCM)}, ulong(L.CKM_SHA256) + ulong(L.CKM_AES_GCM)),
    ({L.CKA_ALLOWED_MECHANISMS: []}, b""),
    ({L.CKA_ID: memoryview(b"\x00\x01")}, b"\x00\x01"),
    ({L.CKA_ID: "k1"}, b"k1"),
    ({L.CKA_CLASS: b""}, b""),                                  # the empty value of any kind: a read slot
    ({L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_KEY_TYPE: L.CKK_EC, L.CKA_VALUE: 0x0102}, b"\x01\x02"),
    ({L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE: b"\x00" * 16}, b"\x00" * 16),
    ({L.CKA_VALUE: L.ckbytelist(b"\x00\x05")}, b"\x00\x05"),
    ({L.CKA_VALUE: "text"}, b"text"),                          # class unknown: bytes or text, as given
    ({0x8000_1234: 5}, ulong(5)),                               # a vendor type: by the value's own type
    ({0x8000_1234: True}, b"\x01"),
])
def test_values_encode_by_kind(pairs, expected):
    assert bytes(template(pairs)[len(pairs) - 1]) == expected


def test_the_class_can_be_named_outside_the_template():
    # C_GenerateKeyPair's templates name no class.
    t = template({L.CKA_VALUE: 7}, object_class=L.CKO_PRIVATE_KEY, key_type=L.CKK_DSA)
    assert bytes(t[0]) == b"\x07"


@pytest.mark.parametrize("attr_type, value, error, message", [
    (L.CKA_PUBLIC_EXPONENT, "65537", TypeError, r"CKA_PUBLIC_EXPONENT holds a big integer \(.*\), not str"),
    (L.CKA_PUBLIC_EXPONENT, 1.0, TypeError, r"CKA_PUBLIC_EXPONENT holds a big integer .*, not float"),
    (L.CKA_MODULUS, -5, ValueError, r"CKA_MODULUS holds a big integer: a negative int"),
    (L.CKA_TOKEN, 1, TypeError, r"CKA_TOKEN holds a CK_BBOOL \(True or False\), not int"),
    (L.CKA_TOKEN, b"\x01", TypeError, r"CKA_TOKEN holds a CK_BBOOL .*, not bytes"),
    (L.CKA_CLASS, True, TypeError, r"CKA_CLASS holds a CK_ULONG \(an int\), not bool"),
    (L.CKA_MODULUS_BITS, 1 << (8 * ULONG), OverflowError, r"CKA_MODULUS_BITS holds a CK_ULONG: \d+ is out of"),
    (L.CKA_VALUE_LEN, -1, OverflowError, r"CKA_VALUE_LEN holds a CK_ULONG: -1 is out of"),
    (L.CKA_LABEL, 3, TypeError, r"CKA_LABEL holds a UTF-8 text .*, not int"),
    (L.CKA_START_DATE, "2024-01-01", TypeError, r"CKA_START_DATE holds a date .*, not str"),
    (L.CKA_START_DATE, datetime.datetime(2024, 1, 1), TypeError, r"CKA_START_DATE holds a date .*, not datetime"),
    (L.CKA_ALLOWED_MECHANISMS, L.CKM_SHA256, TypeError, r"CKA_ALLOWED_MECHANISMS holds a mechanism list .*, not int"),
    (L.CKA_ALLOWED_MECHANISMS, [1, "x"], TypeError, r"CKA_ALLOWED_MECHANISMS .* not a sequence holding str"),
    (L.CKA_ALLOWED_MECHANISMS, b"\x01" * ULONG, TypeError, r"CKA_ALLOWED_MECHANISMS .*, not bytes"),
    (L.CKA_WRAP_TEMPLATE, [(L.CKA_TOKEN, True)], TypeError, r"CKA_WRAP_TEMPLATE holds an? attribute template"),
    (L.CKA_WRAP_TEMPLATE, {L.CKA_TOKEN: 1}, TypeError, r"CKA_TOKEN holds a CK_BBOOL"),
    (L.CKA_ID, 5, TypeError, r"CKA_ID holds a byte string \(a bytes-like object\), not int"),
    (L.CKA_VALUE, 5, TypeError, r"CKA_VALUE holds a class-dependent value .*unknown, it takes bytes, not int"),
    (0x8000_1234, 1.5, TypeError, r"attribute 0x80001234: a template value is .*, not float"),
])
def test_values_of_the_wrong_kind_are_refused_by_name(attr_type, value, error, message):
    with pytest.raises(error, match=message):
        template({attr_type: value})


def test_an_int_for_a_secret_key_value_is_refused():
    with pytest.raises(TypeError, match="CKA_VALUE holds a byte string"):
        template({L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE: 5})


# --- decoding, from what a provider gives (the fake provider) -----------------------

@pytest.mark.parametrize("attr_type, raw, expected", [
    (L.CKA_START_DATE, b"20240229", datetime.date(2024, 2, 29)),
    (L.CKA_END_DATE, b"", None),
    (L.CKA_END_DATE, b"00000000", b"00000000"),           # not a date: the bytes as they came
    (L.CKA_CERTIFICATE_CATEGORY, ulong(2), 2),
    (L.CKA_PRIME_BITS, ulong(2048), 2048),
    (L.CKA_AUTH_PIN_FLAGS, ulong(1 << (8 * ULONG - 1)), 1 << (8 * ULONG - 1)),   # never negative
    (L.CKA_ALLOWED_MECHANISMS, ulong(L.CKM_SHA256) + ulong(L.CKM_AES_GCM), [L.CKM_SHA256, L.CKM_AES_GCM]),
    (L.CKA_ALLOWED_MECHANISMS, b"\x01\x02\x03", b"\x01\x02\x03"),
    (L.CKA_TOKEN, b"\x02", True),
    (L.CKA_TOKEN, b"\x01\x00", b"\x01\x00"),
    (L.CKA_MODULUS, b"\x00\x01\x00", 256),
    (L.CKA_MODULUS, b"", 0),
    (L.CKA_URL, b"h\xffi", "h\ufffdi"),
    (L.CKA_ID, b"\x00", b"\x00"),
    (0x8000_1234, b"\x01\x02", b"\x01\x02"),
])
def test_provider_values_decode_by_kind(fake, attr_type, raw, expected):
    fake.set_attribute(attr_type, raw)
    with loaded(fake.path) as lib:
        value = read_attributes(lib, L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE(), [attr_type])[attr_type]
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("key_type, raw, expected", [
    ("CKK_EC", b"\x00\x01\x02", 0x0102), ("CKK_EC_EDWARDS", b"\x00\x01\x02", b"\x00\x01\x02")])
def test_value_decodes_by_the_class_read_in_the_same_calls(fake, key_type, raw, expected):
    fake.set_attribute(L.CKA_CLASS, ulong(L.CKO_PRIVATE_KEY))
    fake.set_attribute(L.CKA_KEY_TYPE, ulong(getattr(L, key_type)))
    fake.set_attribute(L.CKA_VALUE, raw)
    with loaded(fake.path) as lib:
        attrs = read_attributes(lib, L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE(), [L.CKA_VALUE])
    assert attrs == {L.CKA_VALUE: expected}
    assert attrs.get_bytes(L.CKA_VALUE) == (b"\x01\x02" if key_type == "CKK_EC" else raw)


def test_accessors_follow_the_kind(fake):
    fake.set_attribute(L.CKA_START_DATE, b"20301231")
    fake.set_attribute(L.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")
    fake.set_attribute(L.CKA_ALLOWED_MECHANISMS, ulong(L.CKM_SHA256))
    fake.set_attribute(L.CKA_CERTIFICATE_CATEGORY, ulong(3))
    with loaded(fake.path) as lib:
        attrs = read_attributes(lib, L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE(), [
            L.CKA_START_DATE, L.CKA_PUBLIC_EXPONENT, L.CKA_ALLOWED_MECHANISMS, L.CKA_CERTIFICATE_CATEGORY])
    assert attrs.get_date(L.CKA_START_DATE) == datetime.date(2030, 12, 31)
    assert attrs.get_int(L.CKA_PUBLIC_EXPONENT) == 65537 and attrs.get_bytes(L.CKA_PUBLIC_EXPONENT) == b"\x01\x00\x01"
    assert attrs.get_mechanisms(L.CKA_ALLOWED_MECHANISMS) == [L.CKM_SHA256]
    assert attrs.get_int(L.CKA_CERTIFICATE_CATEGORY) == 3
    with pytest.raises(ValueError, match="CKA_START_DATE holds date, not int"):
        attrs.get_int(L.CKA_START_DATE)
    with pytest.raises(ValueError, match="CKA_CERTIFICATE_CATEGORY holds int, not bytes"):
        attrs.get_bytes(L.CKA_CERTIFICATE_CATEGORY)


def test_dates_reach_the_provider_as_ck_date(fake):
    # SoftHSM2 2.6 stores a date but answers CKR_GENERAL_ERROR when asked for
    # it back, so the bytes a provider receives are checked here.
    with loaded(fake.path) as lib:
        check("C_CreateObject", lib.C_CreateObject(L.CK_SESSION_HANDLE(), template(
            {L.CKA_START_DATE: datetime.date(1999, 1, 2)}), L.CK_OBJECT_HANDLE()))
    assert fake.last_input("C_CreateObject.pTemplate[0]") == b"19990102"


# --- repr ------------------------------------------------------------------------------

@pytest.mark.parametrize("pairs, shown", [
    ({L.CKA_LABEL: "k"}, "CK_ATTRIBUTE_SMART(CKA_LABEL, 'k')"),
    ({L.CKA_CERTIFICATE_CATEGORY: 2}, "CK_ATTRIBUTE_SMART(CKA_CERTIFICATE_CATEGORY, 2)"),
    ({L.CKA_PUBLIC_EXPONENT: 65537}, "CK_ATTRIBUTE_SMART(CKA_PUBLIC_EXPONENT, 0x10001)"),
    ({L.CKA_MODULUS: 1 << 2047}, "CK_ATTRIBUTE_SMART(CKA_MODULUS, 0x80%s... (256 bytes in all))" % ("00" * 31)),
    ({L.CKA_START_DATE: datetime.date(2024, 1, 2)}, "CK_ATTRIBUTE_SMART(CKA_START_DATE, datetime.date(2024, 1, 2))"),
    ({L.CKA_ALLOWED_MECHANISMS: [L.CKM_SHA256]}, "CK_ATTRIBUTE_SMART(CKA_ALLOWED_MECHANISMS, [%d])" % L.CKM_SHA256),
    ({L.CKA_URL: "u"}, "CK_ATTRIBUTE_SMART(CKA_URL, 'u')"),
    ({L.CKA_WRAP_TEMPLATE: {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_TOKEN: False}},
     "CK_ATTRIBUTE_SMART(CKA_WRAP_TEMPLATE, {CKA_CLASS, CKA_TOKEN})"),
    ({L.CKA_VALUE: b"\x00\x01"}, "CK_ATTRIBUTE_SMART(CKA_VALUE, b'\\x00\\x01')"),
    ({0x8000_1234: b"x"}, "CK_ATTRIBUTE_SMART(0x80001234, b'x')"),
])
def test_repr_shows_values_by_kind(pairs, shown):
    assert repr(template(pairs)[0]) == shown


def test_repr_of_template_bytes_never_follows_their_addresses():
    attr = L.CK_ATTRIBUTE_SMART()
    attr.SetBin(L.CKA_DERIVE_TEMPLATE, b"\x41" * 48)      # records pointing at 0x4141...
    assert repr(attr).startswith("CK_ATTRIBUTE_SMART(CKA_DERIVE_TEMPLATE, {")


# --- each kind through SoftHSM2 ------------------------------------------------------------

@pytest.fixture
def user_session(softhsm, softhsm_slot):
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as session:
        yield lib, session


def create(lib, session, pairs):
    handle = L.CK_OBJECT_HANDLE()
    check("C_CreateObject", lib.C_CreateObject(session, template(pairs), handle))
    return handle


def test_rsa_public_key_from_ints_verifies_a_signature_made_by_cryptography(user_session):
    lib, session = user_session
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    numbers = private.public_key().public_numbers()
    key = create(lib, session, {L.CKA_CLASS: L.CKO_PUBLIC_KEY, L.CKA_KEY_TYPE: L.CKK_RSA, L.CKA_TOKEN: False,
                                L.CKA_VERIFY: True, L.CKA_MODULUS: numbers.n, L.CKA_PUBLIC_EXPONENT: numbers.e})
    message = b"kinds"
    signature = private.sign(message, padding.PKCS1v15(), hashes.SHA256())
    check("C_VerifyInit", lib.C_VerifyInit(session, mechanism(L.CKM_SHA256_RSA_PKCS), key))
    assert lib.C_Verify(session, message, signature) == L.CKR_OK
    attrs = read_attributes(lib, session, key, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT, L.CKA_MODULUS_BITS])
    assert attrs == {L.CKA_MODULUS: numbers.n, L.CKA_PUBLIC_EXPONENT: 65537, L.CKA_MODULUS_BITS: 2048}


def test_rsa_key_pair_generated_with_an_int_exponent(user_session):
    lib, session = user_session
    public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        session, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
        template({L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 1024, L.CKA_PUBLIC_EXPONENT: 3, L.CKA_VERIFY: True}),
        template({L.CKA_TOKEN: False, L.CKA_SIGN: True}), public, private))
    attrs = read_attributes(lib, session, public, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
    n, e = attrs.get_int(L.CKA_MODULUS), attrs.get_int(L.CKA_PUBLIC_EXPONENT)
    assert e == 3 and n.bit_length() == 1024
    check("C_SignInit", lib.C_SignInit(session, mechanism(L.CKM_SHA256_RSA_PKCS), private))
    signature = caller_sized(lib.C_Sign, session, b"m")
    rsa.RSAPublicNumbers(e, n).public_key().verify(signature, b"m", padding.PKCS1v15(), hashes.SHA256())


def test_ec_private_value_as_an_int_signs_for_cryptography(user_session):
    lib, session = user_session
    private = ec.generate_private_key(ec.SECP256R1())
    d = private.private_numbers().private_value
    key = create(lib, session, {
        L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_KEY_TYPE: L.CKK_EC, L.CKA_TOKEN: False, L.CKA_SIGN: True,
        L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True, L.CKA_EC_PARAMS: bytes.fromhex("06082a8648ce3d030107"),
        L.CKA_VALUE: d})
    digest = hashlib.sha256(b"ec").digest()
    check("C_SignInit", lib.C_SignInit(session, mechanism(L.CKM_ECDSA), key))
    signature = caller_sized(lib.C_Sign, session, digest)
    r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
    private.public_key().verify(encode_dss_signature(r, s), digest, ec.ECDSA(Prehashed(hashes.SHA256())))
    # read back: the class and key type come in the same calls
    assert read_attributes(lib, session, key, [L.CKA_VALUE]) == {L.CKA_VALUE: d}


def test_secret_key_kinds_round_trip(user_session):
    lib, session = user_session
    key = L.CK_OBJECT_HANDLE()
    wrap = {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_VALUE_LEN: 16, L.CKA_EXTRACTABLE: True}
    unwrap = {L.CKA_LABEL: "inner é", L.CKA_SENSITIVE: True}
    check("C_GenerateKey", lib.C_GenerateKey(session, mechanism(L.CKM_AES_KEY_GEN), template({
        L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 32, L.CKA_LABEL: "kinds é", L.CKA_ID: b"\x00\x01", L.CKA_ENCRYPT: True,
        L.CKA_ALLOWED_MECHANISMS: [L.CKM_AES_CBC_PAD], L.CKA_END_DATE: None,
        L.CKA_WRAP_TEMPLATE: wrap, L.CKA_UNWRAP_TEMPLATE: unwrap}), key))
    attrs = read_attributes(lib, session, key, [
        L.CKA_CLASS, L.CKA_VALUE_LEN, L.CKA_LABEL, L.CKA_ID, L.CKA_ENCRYPT, L.CKA_ALLOWED_MECHANISMS,
        L.CKA_END_DATE, L.CKA_KEY_GEN_MECHANISM, L.CKA_WRAP_TEMPLATE, L.CKA_UNWRAP_TEMPLATE])
    assert attrs == {
        L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE_LEN: 32, L.CKA_LABEL: "kinds é", L.CKA_ID: b"\x00\x01",
        L.CKA_ENCRYPT: True, L.CKA_ALLOWED_MECHANISMS: [L.CKM_AES_CBC_PAD], L.CKA_END_DATE: None,
        L.CKA_KEY_GEN_MECHANISM: L.CKM_AES_KEY_GEN, L.CKA_WRAP_TEMPLATE: wrap, L.CKA_UNWRAP_TEMPLATE: unwrap}
    # The provider holds the key to its list: only CBC-PAD may be used.
    assert lib.C_EncryptInit(session, mechanism(L.CKM_AES_ECB), key) == L.CKR_MECHANISM_INVALID
    assert lib.C_EncryptInit(session, mechanism(L.CKM_AES_CBC_PAD, bytes(16)), key) == L.CKR_OK


def test_certificate_kinds_round_trip(user_session):
    lib, session = user_session
    der = bytes.fromhex("3003020100")     # not parsed by SoftHSM2 for a plain create
    cert = create(lib, session, {
        L.CKA_CLASS: L.CKO_CERTIFICATE, L.CKA_CERTIFICATE_TYPE: L.CKC_X_509, L.CKA_TOKEN: False,
        L.CKA_CERTIFICATE_CATEGORY: 2, L.CKA_SUBJECT: b"\x30\x00", L.CKA_VALUE: der,
        L.CKA_JAVA_MIDP_SECURITY_DOMAIN: 1, L.CKA_NAME_HASH_ALGORITHM: L.CKM_SHA256})
    attrs = read_attributes(lib, session, cert, [L.CKA_CERTIFICATE_CATEGORY, L.CKA_VALUE,
                                                 L.CKA_JAVA_MIDP_SECURITY_DOMAIN, L.CKA_NAME_HASH_ALGORITHM])
    assert attrs == {L.CKA_CERTIFICATE_CATEGORY: 2, L.CKA_VALUE: der, L.CKA_JAVA_MIDP_SECURITY_DOMAIN: 1,
                     L.CKA_NAME_HASH_ALGORITHM: L.CKM_SHA256}
    assert attrs.get_int(L.CKA_CERTIFICATE_CATEGORY) == 2


def test_data_object_value_keeps_leading_zeros(user_session):
    lib, session = user_session
    obj = create(lib, session, {L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_VALUE: b"\x00\x00\x07",
                                L.CKA_OBJECT_ID: b"\x06\x01\x00", L.CKA_APPLICATION: "app"})
    assert read_attributes(lib, session, obj, [L.CKA_VALUE, L.CKA_OBJECT_ID, L.CKA_APPLICATION]) == {
        L.CKA_VALUE: b"\x00\x00\x07", L.CKA_OBJECT_ID: b"\x06\x01\x00", L.CKA_APPLICATION: "app"}
