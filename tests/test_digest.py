"""Digests on SoftHSM2, single and multi-part and with C_DigestKey, checked
with hashlib. The caller-sized convention of C_Digest and C_DigestFinal is in
test_encryption.py."""
import hashlib
import os

import pytest

from pkcs11_lowlevel import LowLevel
from pkcs11_lowlevel.helpers import mechanism


L = LowLevel
DATA = os.urandom(3000)
ALGORITHMS = [("CKM_MD5", "md5"), ("CKM_SHA_1", "sha1"), ("CKM_SHA224", "sha224"), ("CKM_SHA256", "sha256"),
              ("CKM_SHA384", "sha384"), ("CKM_SHA512", "sha512")]


@pytest.mark.parametrize("mech, name", ALGORITHMS)
def test_single_part(token, mech, name):
    m = mechanism(getattr(L, mech))
    assert token.call("C_DigestInit", m) == 0
    out = L.ckbytelist()
    assert token.call("C_Digest", DATA, out) == 0
    assert bytes(out) == bytes(hashlib.new(name).digest_size)
    assert token.call("C_Digest", DATA, out) == 0
    assert bytes(out) == hashlib.new(name, DATA).digest()


@pytest.mark.parametrize("parts", [1, 64, 1000])
def test_multi_part(token, parts):
    assert token.call("C_DigestInit", mechanism(L.CKM_SHA256)) == 0
    for i in range(0, len(DATA), parts):
        assert token.call("C_DigestUpdate", DATA[i:i + parts]) == 0
    # A list longer than the digest shrinks to it.
    out = L.ckbytelist(100)
    assert token.call("C_DigestFinal", out) == 0
    assert bytes(out) == hashlib.sha256(DATA).digest()


def test_digest_key(token):
    key = token.aes_key(16)
    value = token.attribute(key, L.CKA_VALUE)
    assert token.call("C_DigestInit", mechanism(L.CKM_SHA256)) == 0
    assert token.call("C_DigestUpdate", b"prefix") == 0
    assert token.call("C_DigestKey", key) == 0
    out = L.ckbytelist(32)
    assert token.call("C_DigestFinal", out) == 0
    assert bytes(out) == hashlib.sha256(b"prefix" + value).digest()


def test_short_list_keeps_the_operation(token):
    assert token.call("C_DigestInit", mechanism(L.CKM_SHA256)) == 0
    short = L.ckbytelist(b"\x02" * 16)
    assert token.call("C_Digest", DATA, short) == L.CKR_BUFFER_TOO_SMALL
    assert bytes(short) == b"\x02" * 16
    out = L.ckbytelist(32)
    assert token.call("C_Digest", DATA, out) == 0
    assert bytes(out) == hashlib.sha256(DATA).digest()


def test_without_init(token):
    out = L.ckbytelist(32)
    assert token.call("C_Digest", DATA, out) == L.CKR_OPERATION_NOT_INITIALIZED
    assert bytes(out) == bytes(32)
