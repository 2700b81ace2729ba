"""Key generation, wrapping, unwrapping and derivation, and random numbers:
templates as the provider receives them, handle holders written back after
every provider call, and SoftHSM2 results checked with the `cryptography`
package."""
import os

import pytest

from pkcs11_lowlevel import LowLevel
from pkcs11_lowlevel.LowLevel import CKR_ARGUMENTS_BAD
from pkcs11_lowlevel.helpers import mechanism, template

from support.builders import object_holder, session_holder
from support.messages import message, null_message
from support.token import P256, ec_public_key


L = LowLevel


def key_call(ll, fake_lib, name, holder, tmpl=None):
    """One key-creating method with `holder` as its new-key holder."""
    tmpl = [] if tmpl is None else tmpl
    s, m = session_holder(4), mechanism(L.CKM_AES_KEY_GEN)
    f = getattr(ll, "CPKCS11Lib_" + name)
    if name == "C_GenerateKey":
        return f(fake_lib, s, m, tmpl, holder)
    if name == "C_UnwrapKey":
        return f(fake_lib, s, m, object_holder(8), b"wrapped", tmpl, holder)
    return f(fake_lib, s, m, object_holder(8), tmpl, holder)


CREATORS = [("C_GenerateKey", 0x13, "pTemplate", "ulCount"),
            ("C_UnwrapKey", 0x16, "pTemplate", "ulAttributeCount"),
            ("C_DeriveKey", 0x17, "pTemplate", "ulAttributeCount")]


@pytest.mark.parametrize("name, handle, tmpl_name, count_name", CREATORS)
class TestKeyCreation:
    def test_new_handle(self, ll, fake_lib, fake, name, handle, tmpl_name, count_name):
        key = object_holder(99)
        assert key_call(ll, fake_lib, name, key) == 0
        assert key.value() == handle
        # An empty template is a null array and a count of 0.
        assert " %s=null %s=0x0 phKey=ptr" % (tmpl_name, count_name) in fake.log()[0]

    def test_template(self, ll, fake_lib, fake, name, handle, tmpl_name, count_name):
        t = template([(L.CKA_LABEL, "k"), (L.CKA_TOKEN, True), (L.CKA_VALUE_LEN, 16), (L.CKA_ID, b"")])
        assert key_call(ll, fake_lib, name, object_holder(), t) == 0
        line = fake.log()[0]
        assert " %s=ptr %s=0x4 {type=0x3 pValue=ptr ulValueLen=0x1 pValue[]=6b}" % (tmpl_name, count_name) in line
        assert "{type=0x102 pValue=null ulValueLen=0x0}" in line
        assert fake.last_input("%s.%s[0]" % (name, tmpl_name)) == b"k"

    @pytest.mark.parametrize("write, expected", [(False, 99), (True, None)])
    def test_holder_written_back_on_failure(self, ll, fake_lib, fake, name, handle, tmpl_name, count_name, write,
                                            expected):
        fake.set_rv(name, L.CKR_TEMPLATE_INCOMPLETE)
        fake.write_on_error(name, write)
        key = object_holder(99)
        assert key_call(ll, fake_lib, name, key) == L.CKR_TEMPLATE_INCOMPLETE
        assert key.value() == (handle if expected is None else expected)

    def test_a_plain_sequence_as_template(self, ll, fake_lib, fake, name, handle, tmpl_name, count_name):
        attrs = list(template([(L.CKA_CLASS, L.CKO_SECRET_KEY)]))
        assert key_call(ll, fake_lib, name, object_holder(), tuple(attrs)) == 0
        assert " %s=0x1 {type=0x0" % count_name in fake.log()[0]


class TestGenerateKeyPair:
    def call(self, ll, fake_lib, pub, priv, public=(), private=()):
        return ll.CPKCS11Lib_C_GenerateKeyPair(fake_lib, session_holder(), mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
                                               list(public), list(private), pub, priv)

    def test_handles_and_templates(self, ll, fake_lib, fake):
        pub, priv = object_holder(), object_holder()
        assert self.call(ll, fake_lib, pub, priv, template([(L.CKA_MODULUS_BITS, 2048)]),
                         template([(L.CKA_SIGN, True), (L.CKA_PRIVATE, True)])) == 0
        assert (pub.value(), priv.value()) == (0x14, 0x15)
        line = fake.log()[0]
        assert " pPublicKeyTemplate=ptr ulPublicKeyAttributeCount=0x1 {type=0x121 " in line
        assert " pPrivateKeyTemplate=ptr ulPrivateKeyAttributeCount=0x2 {type=0x108 " in line

    def test_one_holder_for_both_ends_with_the_private_key(self, ll, fake_lib, fake):
        both = object_holder()
        assert self.call(ll, fake_lib, both, both) == 0
        assert both.value() == 0x15

    @pytest.mark.parametrize("write, expected", [(False, (5, 6)), (True, (0x14, 0x15))])
    def test_holders_written_back_on_failure(self, ll, fake_lib, fake, write, expected):
        fake.set_rv("C_GenerateKeyPair", L.CKR_DEVICE_ERROR)
        fake.write_on_error("C_GenerateKeyPair", write)
        pub, priv = object_holder(5), object_holder(6)
        assert self.call(ll, fake_lib, pub, priv) == L.CKR_DEVICE_ERROR
        assert (pub.value(), priv.value()) == expected


def test_unwrap_empty_wrapped_key(ll, fake_lib, fake):
    key = object_holder(77)
    for empty in (b"", L.ckbytelist(), []):
        assert ll.CPKCS11Lib_C_UnwrapKey(fake_lib, session_holder(), mechanism(1), object_holder(1), empty,
                                         template([(L.CKA_TOKEN, False)]), key) == CKR_ARGUMENTS_BAD
    assert fake.log() == []
    assert key.value() == 77


def test_unwrap_passes_the_wrapped_key(ll, fake_lib, fake):
    wrapped = os.urandom(40)
    assert ll.CPKCS11Lib_C_UnwrapKey(fake_lib, session_holder(), mechanism(1), object_holder(3), L.ckbytelist(wrapped), [],
                                     object_holder()) == 0
    assert fake.last_input("C_UnwrapKey.pWrappedKey") == wrapped
    assert " hUnwrappingKey=0x3 pWrappedKey=ptr ulWrappedKeyLen=0x28 " in fake.log()[0]


def test_wrap_key_arguments(ll, fake_lib, fake):
    out = L.ckbytelist()
    assert ll.CPKCS11Lib_C_WrapKey(fake_lib, session_holder(2), mechanism(L.CKM_AES_KEY_WRAP), object_holder(5),
                                   object_holder(6), out) == 0
    assert len(out) == 24 and bytes(out) == bytes(24)
    assert fake.log()[0].endswith(" hWrappingKey=0x5 hKey=0x6 pWrappedKey=null *pulWrappedKeyLen=0x0")


class TestRandom:
    @pytest.mark.parametrize("size", [1, 32, 1000])
    def test_generate(self, ll, fake_lib, fake, size):
        fake.set_output("C_GenerateRandom", b"\x5a\xa5")
        out = L.ckbytelist(size)
        assert ll.CPKCS11Lib_C_GenerateRandom(fake_lib, session_holder(), out) == 0
        assert bytes(out) == (b"\x5a\xa5" * size)[:size]
        assert fake.log() == ["C_GenerateRandom hSession=0x1 RandomData=ptr ulRandomLen=0x%x" % size]

    def test_generate_nothing(self, ll, fake_lib, fake):
        out = L.ckbytelist()
        assert ll.CPKCS11Lib_C_GenerateRandom(fake_lib, session_holder(), out) == 0
        assert len(out) == 0
        assert fake.log() == ["C_GenerateRandom hSession=0x1 RandomData=null ulRandomLen=0x0"]

    def test_generate_error_leaves_the_list(self, ll, fake_lib, fake):
        fake.set_rv("C_GenerateRandom", L.CKR_RANDOM_NO_RNG)
        fake.write_on_error("C_GenerateRandom")
        out = L.ckbytelist(b"\x01" * 8)
        assert ll.CPKCS11Lib_C_GenerateRandom(fake_lib, session_holder(), out) == L.CKR_RANDOM_NO_RNG
        assert bytes(out) == b"\x01" * 8

    @pytest.mark.parametrize("seed", [b"", b"seed bytes", L.ckbytelist(b"\x00\xff")])
    def test_seed(self, ll, fake_lib, fake, seed):
        assert ll.CPKCS11Lib_C_SeedRandom(fake_lib, session_holder(), seed) == 0
        assert fake.log() == ["C_SeedRandom hSession=0x1 pSeed=%s ulSeedLen=0x%x%s" % (
            "ptr" if len(seed) else "null", len(seed), " pSeed[]=" + bytes(seed).hex() if len(seed) else "")]
        fake.set_rv("C_SeedRandom", L.CKR_RANDOM_SEED_NOT_SUPPORTED)
        assert ll.CPKCS11Lib_C_SeedRandom(fake_lib, session_holder(), seed) == L.CKR_RANDOM_SEED_NOT_SUPPORTED


@pytest.mark.parametrize("name, args, argnum, error, type_text", [
    ("C_GenerateKey", ["s", "m", [], None], 5, ValueError, "CK_OBJECT_HANDLE &"),
    ("C_GenerateKey", ["s", "m", None, "k"], 4, TypeError, "std::vector< CK_ATTRIBUTE_SMART >"),
    ("C_GenerateKey", ["s", "m", [1], "k"], 4, TypeError, "std::vector< CK_ATTRIBUTE_SMART >"),
    ("C_GenerateKeyPair", ["s", "m", [], 5, "k", "k"], 5, TypeError, "std::vector< CK_ATTRIBUTE_SMART >"),
    ("C_GenerateKeyPair", ["s", "m", [], [], "k", 1], 7, TypeError, "CK_OBJECT_HANDLE &"),
    ("C_WrapKey", ["s", "m", "k", "k", []], 6, TypeError, "std::vector< unsigned char > &"),
    ("C_UnwrapKey", ["s", "m", "k", None, [], "k"], 5, TypeError, "std::vector< unsigned char >"),
    ("C_DeriveKey", ["s", "m", 3, [], "k"], 4, TypeError, "CK_OBJECT_HANDLE"),
    ("C_SeedRandom", [None, b"x"], 2, ValueError, "CK_SESSION_HANDLE"),
    ("C_GenerateRandom", ["s", bytearray(4)], 3, TypeError, "std::vector< unsigned char > &"),
])
def test_argument_errors(ll, fake_lib, fake, name, args, argnum, error, type_text):
    key = object_holder(12)
    fill = {"s": session_holder(), "m": mechanism(1), "k": key}
    args = [fill[a] if isinstance(a, str) else a for a in args]
    with pytest.raises(error) as e:
        getattr(ll, "CPKCS11Lib_" + name)(fake_lib, *args)
    assert type(e.value) is error
    assert str(e.value) == (null_message if error is ValueError else message)("CPKCS11Lib_" + name, argnum,
                                                                              type_text)
    assert fake.log() == [] and key.value() == 12


# ---- SoftHSM2 ----

def wrap(token, m, wrapping, key):
    out = L.ckbytelist()
    assert token.call("C_WrapKey", m, wrapping, key, out) == 0
    assert token.call("C_WrapKey", m, wrapping, key, out) == 0
    return bytes(out)


@pytest.mark.parametrize("mech, size", [("CKM_AES_KEY_WRAP", 32), ("CKM_AES_KEY_WRAP_PAD", 24)])
def test_softhsm_aes_key_wrap_and_unwrap(token, mech, size):
    from cryptography.hazmat.primitives import keywrap
    kek = token.aes_key(wrap=True, unwrap=True)
    key = token.aes_key(size)
    kek_value, key_value = token.attribute(kek, L.CKA_VALUE), token.attribute(key, L.CKA_VALUE)
    m = mechanism(getattr(L, mech))
    wrapped = wrap(token, m, kek, key)
    if mech == "CKM_AES_KEY_WRAP":
        assert wrapped == keywrap.aes_key_wrap(kek_value, key_value)
    else:
        assert wrapped == keywrap.aes_key_wrap_with_padding(kek_value, key_value)
    new = object_holder(0)
    t = template([(L.CKA_CLASS, L.CKO_SECRET_KEY), (L.CKA_KEY_TYPE, L.CKK_AES), (L.CKA_TOKEN, False),
                 (L.CKA_SENSITIVE, False), (L.CKA_EXTRACTABLE, True)])
    assert token.call("C_UnwrapKey", m, kek, wrapped, t, new) == 0
    assert new.value() not in (0, key.value())
    assert token.attribute(new, L.CKA_VALUE) == key_value
    # A damaged wrapping is refused; SoftHSM2 clears the handle variable
    # before it fails, and the holder gets what the variable holds.
    damaged = bytes([wrapped[0] ^ 1]) + wrapped[1:]
    assert token.call("C_UnwrapKey", m, kek, damaged, t, new) != 0
    assert new.value() == L.CK_INVALID_HANDLE


def test_softhsm_wrap_with_a_short_list(token):
    kek = token.aes_key(wrap=True)
    key = token.aes_key(16)
    m = mechanism(L.CKM_AES_KEY_WRAP)
    short = L.ckbytelist(b"\x03" * 10)
    assert token.call("C_WrapKey", m, kek, key, short) == L.CKR_BUFFER_TOO_SMALL
    assert bytes(short) == b"\x03" * 10
    longer = L.ckbytelist(100)
    assert token.call("C_WrapKey", m, kek, key, longer) == 0
    assert len(longer) == 24


def test_softhsm_ecdh1_derive(token):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    pub, priv = token.ec_key_pair(P256)
    peer = ec.generate_private_key(ec.SECP256R1())
    peer_point = L.ckbytelist(peer.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint))
    p = L.CK_ECDH1_DERIVE_PARAMS()
    p.kdf = L.CKD_NULL
    p.pPublicData, p.ulPublicDataLen = peer_point, len(peer_point)
    m = mechanism(L.CKM_ECDH1_DERIVE, p)
    secret = object_holder()
    t = template([(L.CKA_CLASS, L.CKO_SECRET_KEY), (L.CKA_KEY_TYPE, L.CKK_GENERIC_SECRET), (L.CKA_TOKEN, False),
                 (L.CKA_SENSITIVE, False), (L.CKA_EXTRACTABLE, True), (L.CKA_VALUE_LEN, 32)])
    assert token.call("C_DeriveKey", m, priv, t, secret) == 0
    expected = peer.exchange(ec.ECDH(), ec_public_key(token, pub))
    assert token.attribute(secret, L.CKA_VALUE) == expected


def test_softhsm_random(token):
    chunks = []
    for _ in range(4):
        out = L.ckbytelist(64)
        assert token.call("C_GenerateRandom", out) == 0
        chunks.append(bytes(out))
    assert len(set(chunks)) == 4 and all(len(c) == 64 for c in chunks)
    empty = L.ckbytelist()
    # SoftHSM2 refuses the null buffer of a zero-length request.
    assert token.call("C_GenerateRandom", empty) == L.CKR_ARGUMENTS_BAD and len(empty) == 0
    assert token.call("C_SeedRandom", b"some entropy") == 0
    assert token.call("C_SeedRandom", b"") == L.CKR_ARGUMENTS_BAD  # SoftHSM2's own answer to a null seed
