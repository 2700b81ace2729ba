"""A logged-in read-write session on the SoftHSM2 test token, and the key
material it holds read back as `cryptography` objects for independent
checks."""
from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import mechanism, template

from .builders import object_holder, session_holder

# DER of the named curve OID for P-256 (prime256v1), as CKA_EC_PARAMS holds it.
P256 = bytes.fromhex("06082a8648ce3d030107")


class Token:
    """A logged-in read-write session on the SoftHSM2 test token."""

    def __init__(self, ll, lib, softhsm):
        self.ll = ll
        self.lib = lib
        self.session = session_holder(0)
        flags = L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION
        assert ll.CPKCS11Lib_C_OpenSession(lib, softhsm.token_slot(), flags, self.session) == 0
        rv = self.call("C_Login", L.CKU_USER, softhsm.user_pin.encode())
        assert rv in (0, L.CKR_USER_ALREADY_LOGGED_IN), hex(rv)

    def call(self, name, *args):
        """CPKCS11Lib_<name>(lib, session, *args)."""
        return getattr(self.ll, "CPKCS11Lib_" + name)(self.lib, self.session, *args)

    def attribute(self, handle, attr_type):
        """The bytes of one attribute of an object: a length query, then the value."""
        t = template([(attr_type, b"")])
        assert self.call("C_GetAttributeValue", handle, t) == 0
        assert self.call("C_GetAttributeValue", handle, t) == 0
        return bytes(t[0].GetBin())

    def create(self, pairs):
        handle = object_holder()
        rv = self.call("C_CreateObject", template(pairs), handle)
        assert rv == 0, hex(rv)
        return handle

    def generate_key(self, mech_type, pairs):
        key = object_holder()
        assert self.call("C_GenerateKey", mechanism(mech_type), template(pairs), key) == 0
        return key

    def aes_key(self, length=32, **flags):
        """A session AES key, readable (not sensitive, extractable) unless told otherwise."""
        pairs = [(L.CKA_VALUE_LEN, length), (L.CKA_TOKEN, False), (L.CKA_SENSITIVE, False), (L.CKA_EXTRACTABLE, True)]
        pairs += [(getattr(L, "CKA_" + k.upper()), v) for k, v in flags.items()]
        return self.generate_key(L.CKM_AES_KEY_GEN, pairs)

    def key_pair(self, mech_type, public, private):
        pub, priv = object_holder(), object_holder()
        base = [(L.CKA_TOKEN, False)]
        rv = self.call("C_GenerateKeyPair", mechanism(mech_type), template(base + public), template(base + private),
                       pub, priv)
        assert rv == 0, hex(rv)
        return pub, priv

    def rsa_key_pair(self, bits=2048):
        return self.key_pair(
            L.CKM_RSA_PKCS_KEY_PAIR_GEN,
            [(L.CKA_MODULUS_BITS, bits), (L.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01"), (L.CKA_ENCRYPT, True),
             (L.CKA_VERIFY, True)],
            [(L.CKA_PRIVATE, True), (L.CKA_SENSITIVE, True), (L.CKA_DECRYPT, True), (L.CKA_SIGN, True)])

    def ec_key_pair(self, curve_oid_der):
        return self.key_pair(
            L.CKM_EC_KEY_PAIR_GEN,
            [(L.CKA_EC_PARAMS, curve_oid_der), (L.CKA_VERIFY, True)],
            [(L.CKA_PRIVATE, True), (L.CKA_SIGN, True), (L.CKA_DERIVE, True)])

    def close(self):
        self.ll.CPKCS11Lib_C_Logout(self.lib, self.session)
        self.ll.CPKCS11Lib_C_CloseSession(self.lib, self.session)


def rsa_public_key(token, pub):
    """The public key as a `cryptography` object, read from the token."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    n = int.from_bytes(token.attribute(pub, L.CKA_MODULUS), "big")
    e = int.from_bytes(token.attribute(pub, L.CKA_PUBLIC_EXPONENT), "big")
    return rsa.RSAPublicNumbers(e, n).public_key()


def ec_public_key(token, pub):
    """The P-256 public key as a `cryptography` object; CKA_EC_POINT is a DER
    OCTET STRING around the uncompressed point."""
    from cryptography.hazmat.primitives.asymmetric import ec
    point = token.attribute(pub, L.CKA_EC_POINT)
    assert point[0] == 0x04 and point[1] == len(point) - 2
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])
