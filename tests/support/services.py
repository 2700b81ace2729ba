"""What the tests of the service helpers and their asyncio forms share: the
library classes to run them on, an RSA key pair on the SoftHSM2 test token,
and the independent check of its signatures."""
import contextlib
import os

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import find_objects, generate_key_pair, logged_in, read_attributes

# The library classes every service helper must work with: the plain one
# (correct, serial) and the one that releases the interpreter lock around
# provider calls.
LIB_CLASSES = ["CPKCS11Lib", "ConcurrentCPKCS11Lib"]


def lib_class(name):
    cls = getattr(L, name, None)
    if cls is None:
        pytest.skip("this build has no %s" % name)
    return cls


@contextlib.contextmanager
def rsa_token_key(lib, slot, pin, bits=2048):
    """An RSA key pair stored on the token (so that it outlives every session
    of the test), with an id of its own; destroyed afterwards. Yields
    (id, cryptography public key)."""
    key_id = os.urandom(8)
    with logged_in(lib, slot, pin, rw=True) as s:
        public, _ = generate_key_pair(lib, s, L.CKM_RSA_PKCS_KEY_PAIR_GEN,
                                      {L.CKA_TOKEN: True, L.CKA_MODULUS_BITS: bits, L.CKA_VERIFY: True,
                                       L.CKA_ID: key_id},
                                      {L.CKA_TOKEN: True, L.CKA_PRIVATE: True, L.CKA_SIGN: True,
                                       L.CKA_ID: key_id})
        attrs = read_attributes(lib, s, public, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
        numbers = rsa.RSAPublicNumbers(int.from_bytes(attrs.get_bytes(L.CKA_PUBLIC_EXPONENT), "big"),
                                       int.from_bytes(attrs.get_bytes(L.CKA_MODULUS), "big"))
    try:
        yield key_id, numbers.public_key()
    finally:
        with logged_in(lib, slot, pin, rw=True) as s:
            for obj in find_objects(lib, s, {L.CKA_ID: key_id}):
                lib.C_DestroyObject(s, obj)


def private_key(lib, session, key_id):
    found = find_objects(lib, session, {L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_ID: key_id})
    assert len(found) == 1, found
    return found[0]


def check_signature(public_key, data, signature):
    """Raises unless `signature` is a valid RSA PKCS#1 v1.5 SHA-256 signature."""
    public_key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())


def session_state(lib, session):
    info = L.CK_SESSION_INFO()
    rv = lib.C_GetSessionInfo(session, info)
    return rv, info.state if rv == L.CKR_OK else None
