"""Encrypts a file in parts with the token's AES key labelled "file key"
(made on first use), with AES-GCM and with AES-CBC-PAD, and decrypts each
result again in parts. Provider and PIN: PKCS11_PROVIDER and PKCS11_PIN.

    python examples/encrypt_file.py FILE    # writes FILE.gcm and FILE.cbc (IV first)
"""
import os
import pathlib
import sys

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import check, find_objects, find_token, loaded, logged_in, mechanism, provider_sized, template

CHUNK = 1 << 20
with loaded(os.environ["PKCS11_PROVIDER"]) as lib, \
        logged_in(lib, find_token(lib), os.environ["PKCS11_PIN"], rw=True) as session:
    found = find_objects(lib, session, {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_LABEL: "file key"})
    key = found[0] if found else L.CK_OBJECT_HANDLE()
    if not found:
        check("C_GenerateKey", lib.C_GenerateKey(session, mechanism(L.CKM_AES_KEY_GEN), template(
            {L.CKA_TOKEN: True, L.CKA_VALUE_LEN: 32, L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True,
             L.CKA_LABEL: "file key"}), key))
    iv, gcm = L.ckbytelist(os.urandom(12)), L.CK_GCM_PARAMS()
    gcm.pIv, gcm.ulIvLen, gcm.ulIvBits, gcm.ulTagBits = iv, len(iv), 96, 128
    cbc_iv = os.urandom(16)
    for suffix, m, prefix in ((".gcm", mechanism(L.CKM_AES_GCM, gcm), bytes(iv)),
                              (".cbc", mechanism(L.CKM_AES_CBC_PAD, cbc_iv), cbc_iv)):
        with open(sys.argv[1], "rb") as src, open(sys.argv[1] + suffix, "wb") as dst:
            check("C_EncryptInit", lib.C_EncryptInit(session, m, key))
            dst.write(prefix)
            while chunk := src.read(CHUNK):
                dst.write(provider_sized(lib.C_EncryptUpdate, session, chunk))
            dst.write(provider_sized(lib.C_EncryptFinal, session))
        with open(sys.argv[1] + suffix, "rb") as f:
            data = f.read()[len(prefix):]
        check("C_DecryptInit", lib.C_DecryptInit(session, m, key))
        plain = b"".join(provider_sized(lib.C_DecryptUpdate, session, data[i:i + CHUNK])
                         for i in range(0, len(data), CHUNK)) + provider_sized(lib.C_DecryptFinal, session)
        print("%s: %d bytes, decrypted in parts: %s" % (suffix[1:].upper(), len(data), plain == pathlib.Path(sys.argv[1]).read_bytes()))
