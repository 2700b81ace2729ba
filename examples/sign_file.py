"""Makes an RSA key pair on a token and signs a file with it (SHA-256, PKCS#1
v1.5); writes the signature and the public key (PEM) beside the file, so
that `openssl dgst -sha256 -verify FILE.pub.pem -signature FILE.sig FILE`
checks it. Provider and PIN: PKCS11_PROVIDER and PKCS11_PIN.

    python examples/sign_file.py FILE
"""
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import caller_sized, check, find_token, loaded, logged_in, mechanism, \
    read_attributes, template

path = sys.argv[1]
with loaded(os.environ["PKCS11_PROVIDER"]) as lib, \
        logged_in(lib, find_token(lib), os.environ["PKCS11_PIN"], rw=True) as session:
    public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        session, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
        template({L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 2048, L.CKA_VERIFY: True}),
        template({L.CKA_TOKEN: False, L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True, L.CKA_SIGN: True}),
        public, private))
    check("C_SignInit", lib.C_SignInit(session, mechanism(L.CKM_SHA256_RSA_PKCS), private))
    with open(path, "rb") as f:
        signature = caller_sized(lib.C_Sign, session, f.read())
    key = read_attributes(lib, session, public, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
    n, e = key.get_bytes(L.CKA_MODULUS), key.get_bytes(L.CKA_PUBLIC_EXPONENT)

pem = rsa.RSAPublicNumbers(int.from_bytes(e, "big"), int.from_bytes(n, "big")).public_key().public_bytes(
    serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
with open(path + ".sig", "wb") as f:
    f.write(signature)
with open(path + ".pub.pem", "wb") as f:
    f.write(pem)
print("signed %s: %d-byte signature in %s.sig" % (path, len(signature), path))
