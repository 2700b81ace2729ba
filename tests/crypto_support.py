"""Helpers and fixtures shared by the encryption, signing, digest and key tests:
byte lists, holders and templates, the fake provider loaded into a library
object, and a logged-in SoftHSM2 session that also reads key material for
independent checks."""
import ctypes

import pytest

from pkcs11_lowlevel import LowLevel

from conftest import NOT_INITIALIZED  # noqa: F401 (used by the crypto tests)
ARGUMENTS_BAD = 7
ULONG_MAX = 2 ** (8 * ctypes.sizeof(ctypes.c_ulong)) - 1


def message(func, argnum, type_text):
    return "in method '%s', argument %d of type '%s'" % (func, argnum, type_text)


def null_message(func, argnum, type_text):
    return "invalid null reference " + message(func, argnum, type_text)


def bl(data=b""):
    """A new ckbytelist holding `data` (or `data` zero bytes for an int)."""
    return LowLevel.ckbytelist(data)


def session_holder(value=1):
    h = LowLevel.CK_SESSION_HANDLE()
    h.assign(value)
    return h


def object_holder(value=0):
    h = LowLevel.CK_OBJECT_HANDLE()
    h.assign(value)
    return h


def attr(attr_type, value):
    """One CK_ATTRIBUTE_SMART: bool, int, bytes or str by the Python type."""
    a = LowLevel.CK_ATTRIBUTE_SMART()
    if isinstance(value, bool):
        a.SetBool(attr_type, value)
    elif isinstance(value, int):
        a.SetNum(attr_type, value)
    elif isinstance(value, str):
        a.SetString(attr_type, value)
    else:
        a.SetBin(attr_type, LowLevel.ckbytelist(bytes(value)))
    return a


def template(*pairs):
    t = LowLevel.ckattrlist()
    for attr_type, value in pairs:
        t.append(attr(attr_type, value))
    return t


def mechanism(mech_type, parameter=None, length=None):
    """A CK_MECHANISM; a record parameter needs its size constant as `length`."""
    m = LowLevel.CK_MECHANISM()
    m.mechanism = mech_type
    if parameter is not None:
        m.pParameter = parameter
        m.ulParameterLen = len(parameter) if length is None else length
    return m


@pytest.fixture
def flib(ll, lib, fake):
    """The library object with the fake provider loaded; the log starts empty."""
    assert ll.CPKCS11Lib_Load(lib, fake.path) == 0
    fake.reset()
    return lib


class Token:
    """A logged-in read-write session on the SoftHSM2 test token."""

    def __init__(self, ll, lib, softhsm):
        self.ll = ll
        self.lib = lib
        self.session = session_holder(0)
        flags = LowLevel.CKF_SERIAL_SESSION | LowLevel.CKF_RW_SESSION
        assert ll.CPKCS11Lib_C_OpenSession(lib, softhsm.token_slot(), flags, self.session) == 0
        rv = self.call("C_Login", LowLevel.CKU_USER, softhsm.user_pin.encode())
        assert rv in (0, LowLevel.CKR_USER_ALREADY_LOGGED_IN), hex(rv)

    def call(self, name, *args):
        """CPKCS11Lib_<name>(lib, session, *args)."""
        return getattr(self.ll, "CPKCS11Lib_" + name)(self.lib, self.session, *args)

    def attribute(self, handle, attr_type):
        """The bytes of one attribute of an object: a length query, then the value."""
        t = LowLevel.ckattrlist()
        a = LowLevel.CK_ATTRIBUTE_SMART()
        a.SetType(attr_type)
        t.append(a)
        assert self.call("C_GetAttributeValue", handle, t) == 0
        assert self.call("C_GetAttributeValue", handle, t) == 0
        return bytes(t[0].GetBin())

    def create(self, *pairs):
        handle = object_holder()
        rv = self.call("C_CreateObject", template(*pairs), handle)
        assert rv == 0, hex(rv)
        return handle

    def generate_key(self, mech_type, *pairs):
        key = object_holder()
        assert self.call("C_GenerateKey", mechanism(mech_type), template(*pairs), key) == 0
        return key

    def aes_key(self, length=32, **flags):
        """A session AES key, readable (not sensitive, extractable) unless told otherwise."""
        pairs = [(LowLevel.CKA_VALUE_LEN, length), (LowLevel.CKA_TOKEN, False),
                 (LowLevel.CKA_SENSITIVE, False), (LowLevel.CKA_EXTRACTABLE, True)]
        pairs += [(getattr(LowLevel, "CKA_" + k.upper()), v) for k, v in flags.items()]
        return self.generate_key(LowLevel.CKM_AES_KEY_GEN, *pairs)

    def key_pair(self, mech_type, public, private):
        pub, priv = object_holder(), object_holder()
        base = [(LowLevel.CKA_TOKEN, False)]
        rv = self.call("C_GenerateKeyPair", mechanism(mech_type), template(*(base + public)),
                       template(*(base + private)), pub, priv)
        assert rv == 0, hex(rv)
        return pub, priv

    def rsa_key_pair(self, bits=2048):
        return self.key_pair(
            LowLevel.CKM_RSA_PKCS_KEY_PAIR_GEN,
            [(LowLevel.CKA_MODULUS_BITS, bits), (LowLevel.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01"),
             (LowLevel.CKA_ENCRYPT, True), (LowLevel.CKA_VERIFY, True)],
            [(LowLevel.CKA_PRIVATE, True), (LowLevel.CKA_SENSITIVE, True), (LowLevel.CKA_DECRYPT, True),
             (LowLevel.CKA_SIGN, True)])

    def ec_key_pair(self, curve_oid_der):
        return self.key_pair(
            LowLevel.CKM_EC_KEY_PAIR_GEN,
            [(LowLevel.CKA_EC_PARAMS, curve_oid_der), (LowLevel.CKA_VERIFY, True)],
            [(LowLevel.CKA_PRIVATE, True), (LowLevel.CKA_SIGN, True), (LowLevel.CKA_DERIVE, True)])

    def close(self):
        self.ll.CPKCS11Lib_C_Logout(self.lib, self.session)
        self.ll.CPKCS11Lib_C_CloseSession(self.lib, self.session)


# DER of the named curve OID for P-256 (prime256v1), as CKA_EC_PARAMS holds it.
P256 = bytes.fromhex("06082a8648ce3d030107")


@pytest.fixture
def token(ll, lib, softhsm):
    assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
    t = Token(ll, lib, softhsm)
    yield t
    t.close()


def rsa_public_key(token, pub):
    """The public key as a `cryptography` object, read from the token."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    n = int.from_bytes(token.attribute(pub, LowLevel.CKA_MODULUS), "big")
    e = int.from_bytes(token.attribute(pub, LowLevel.CKA_PUBLIC_EXPONENT), "big")
    return rsa.RSAPublicNumbers(e, n).public_key()


def ec_public_key(token, pub):
    """The P-256 public key as a `cryptography` object; CKA_EC_POINT is a DER
    OCTET STRING around the uncompressed point."""
    from cryptography.hazmat.primitives.asymmetric import ec
    point = token.attribute(pub, LowLevel.CKA_EC_POINT)
    assert point[0] == 0x04 and point[1] == len(point) - 2
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])
