"""End to end on each real provider family (SoftHSM2, opencryptoki's
software token, a TPM through tpm2-pkcs11, SoftHSM2 and NSS's soft token
through p11-kit-proxy.so, SoftHSM2 behind p11-kit server through
p11-kit-client.so from both classes), through the proxy classes as a
program uses them: token, session and login, the life of session and token
objects, digests, signatures and encryption with results checked by hashlib
and the `cryptography` package. A step whose mechanism the token does not list is
skipped; what a family's token is known not to do (its `lacks`) is worked
around where the test keeps its point, and skipped with the reason where
not."""
import hashlib
import os

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import mechanism, template


MESSAGE = b"end to end through pkcs11_lowlevel " * 30


def library_class(provider):
    """The class the family is loaded with: CPKCS11Lib, or for a family
    tested from both classes, the one its entry names."""
    return getattr(provider, "library_class", L.CPKCS11Lib)


class Session:
    """A logged-in read-write session on the provider's test token."""

    def __init__(self, provider):
        self.provider = provider
        self.slot = provider.token_slot()
        self.lib = library_class(provider)()
        assert self.lib.Load(provider.path) == L.CKR_OK
        self.handle = self.open()
        assert self.lib.C_Login(self.handle, L.CKU_USER, provider.user_pin.encode()) == L.CKR_OK
        mechanisms = L.ckulonglist()
        assert self.lib.C_GetMechanismList(self.slot, mechanisms) == L.CKR_OK
        self.mechanisms = set(mechanisms)
        # Keys are session objects, unless the token makes token objects only.
        self.token_keys = "session keys" in provider.lacks
        self.made = []

    def open(self):
        handle = L.CK_SESSION_HANDLE()
        rv = self.lib.C_OpenSession(self.slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, handle)
        assert rv == L.CKR_OK
        return handle

    def lacking(self, what):
        if what in self.provider.lacks:
            pytest.skip("%s: %s" % (self.provider.name, self.provider.lacks[what]))

    def keep(self, *handles):
        """Token objects made as keys, destroyed when the session closes."""
        if self.token_keys:
            self.made.extend(handles)

    def require(self, *mechanisms):
        missing = [m for m in mechanisms if m not in self.mechanisms]
        if missing:
            from pkcs11_lowlevel.names import MECHANISM_NAMES
            pytest.skip("%s does not offer %s" % (self.provider.name,
                                                   ", ".join(MECHANISM_NAMES.get(m, hex(m)) for m in missing)))

    def fetch(self, method, *args):
        """A caller-sized output: the length query, then the bytes."""
        out = L.ckbytelist()
        assert getattr(self.lib, method)(self.handle, *args, out) == L.CKR_OK
        assert getattr(self.lib, method)(self.handle, *args, out) == L.CKR_OK
        return bytes(out)

    def provider_sized(self, method, *args):
        """A provider-sized output: one call, the module sizes the list."""
        out = L.ckbytelist()
        assert getattr(self.lib, method)(self.handle, *args, out) == L.CKR_OK
        return bytes(out)

    def attribute(self, obj, attr_type):
        t, a = L.ckattrlist(), L.CK_ATTRIBUTE_SMART()
        a.SetType(attr_type)
        t.append(a)
        assert self.lib.C_GetAttributeValue(self.handle, obj, t) == L.CKR_OK
        assert self.lib.C_GetAttributeValue(self.handle, obj, t) == L.CKR_OK
        return bytes(t[0].GetBin())

    def find(self, search, page=2, session=None):
        session = session or self.handle
        assert self.lib.C_FindObjectsInit(session, search) == L.CKR_OK
        found, handles = [], L.ckulonglist()
        try:
            while True:
                handles.resize(page)
                assert self.lib.C_FindObjects(session, handles) == L.CKR_OK
                if not len(handles):
                    return found
                assert len(handles) <= page
                found.extend(handles)
        finally:
            assert self.lib.C_FindObjectsFinal(session) == L.CKR_OK

    def close(self):
        for handle in self.made:
            assert self.lib.C_DestroyObject(self.handle, handle) == L.CKR_OK
        self.lib.C_Logout(self.handle)
        self.lib.C_CloseSession(self.handle)
        assert self.lib.Unload()


@pytest.fixture
def session(real_provider):
    s = Session(real_provider)
    yield s
    s.close()


def object_handle(number):
    h = L.CK_OBJECT_HANDLE()
    h.assign(number)
    return h


def rsa_pair(session):
    session.require(L.CKM_RSA_PKCS_KEY_PAIR_GEN)
    pub, priv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    on_token = session.token_keys
    rv = session.lib.C_GenerateKeyPair(
        session.handle, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
        template([(L.CKA_TOKEN, on_token), (L.CKA_MODULUS_BITS, 2048), (L.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01"),
                 (L.CKA_ENCRYPT, True), (L.CKA_VERIFY, True)]),
        template([(L.CKA_TOKEN, on_token), (L.CKA_PRIVATE, True), (L.CKA_SENSITIVE, True), (L.CKA_DECRYPT, True),
                 (L.CKA_SIGN, True)]), pub, priv)
    assert rv == L.CKR_OK
    session.keep(pub, priv)
    from cryptography.hazmat.primitives.asymmetric import rsa
    n = int.from_bytes(session.attribute(pub, L.CKA_MODULUS), "big")
    e = int.from_bytes(session.attribute(pub, L.CKA_PUBLIC_EXPONENT), "big")
    assert n.bit_length() == 2048
    return pub, priv, rsa.RSAPublicNumbers(e, n).public_key()


def test_token_session_and_login(real_provider):
    lib = library_class(real_provider)()
    assert lib.Load(real_provider.path) == L.CKR_OK
    try:
        slots = L.ckulonglist()
        assert lib.C_GetSlotList(True, slots) == L.CKR_OK
        slot = real_provider.token_slot()
        assert slot in list(slots)
        info = L.CK_TOKEN_INFO()
        assert lib.C_GetTokenInfo(slot, info) == L.CKR_OK
        assert info.GetLabel().rstrip() == real_provider.label
        assert info.flags & L.CKF_TOKEN_INITIALIZED and info.flags & L.CKF_USER_PIN_INITIALIZED
        session = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
        assert lib.C_Login(session, L.CKU_USER, b"wrong-1") == L.CKR_PIN_INCORRECT
        assert lib.C_Login(session, L.CKU_USER, real_provider.user_pin.encode()) == L.CKR_OK
        state = L.CK_SESSION_INFO()
        assert lib.C_GetSessionInfo(session, state) == L.CKR_OK
        assert (state.slotID, state.state) == (slot, L.CKS_RO_USER_FUNCTIONS)
        assert lib.C_Logout(session) == L.CKR_OK
        assert lib.C_CloseSession(session) == L.CKR_OK
        assert lib.C_CloseSession(session) == L.CKR_SESSION_HANDLE_INVALID
    finally:
        assert lib.Unload()


@pytest.mark.parametrize("on_token", [False, True], ids=["session-objects", "token-objects"])
def test_object_life(session, on_token):
    if on_token:
        session.lacking("token data objects")
    label = "e2e %s" % os.urandom(4).hex()
    values = [b"first", b"", bytes(range(256)), b"last"]
    if "empty values" in session.provider.lacks:
        values.remove(b"")
    private = "private data objects" not in session.provider.lacks
    created = []
    try:
        for value in values:
            handle = L.CK_OBJECT_HANDLE()
            rv = session.lib.C_CreateObject(session.handle, template([
                (L.CKA_CLASS, L.CKO_DATA), (L.CKA_TOKEN, on_token), (L.CKA_PRIVATE, private),
                (L.CKA_LABEL, label), (L.CKA_VALUE, value)]), handle)
            assert rv == L.CKR_OK
            created.append(handle.value())
        search = template([(L.CKA_LABEL, label)])
        if on_token:
            # Token objects outlive the session that made them.
            other = session.open()
            assert sorted(session.find(search, session=other)) == sorted(created)
            assert session.lib.C_CloseSession(other) == L.CKR_OK
        found = session.find(search)
        assert sorted(found) == sorted(created)
        read = {session.attribute(object_handle(h), L.CKA_VALUE) for h in found}
        assert read == set(values)
        size = L.CK_OBJECT_HANDLE()
        assert session.lib.C_GetObjectSize(session.handle, object_handle(created[0]), size) in (
            L.CKR_OK, L.CKR_FUNCTION_NOT_SUPPORTED)
    finally:
        for number in created:
            assert session.lib.C_DestroyObject(session.handle, object_handle(number)) == L.CKR_OK
    assert session.find(template([(L.CKA_LABEL, label)])) == []


def test_digest(session):
    session.require(L.CKM_SHA256)
    data = os.urandom(5000)
    assert session.lib.C_DigestInit(session.handle, mechanism(L.CKM_SHA256)) == L.CKR_OK
    assert session.fetch("C_Digest", data) == hashlib.sha256(data).digest()
    assert session.lib.C_DigestInit(session.handle, mechanism(L.CKM_SHA256)) == L.CKR_OK
    for i in range(0, len(data), 1000):
        assert session.lib.C_DigestUpdate(session.handle, data[i:i + 1000]) == L.CKR_OK
    assert session.fetch("C_DigestFinal") == hashlib.sha256(data).digest()


def test_rsa_pss_signature(session):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    session.require(L.CKM_SHA256_RSA_PKCS_PSS)
    pub, priv, public_key = rsa_pair(session)
    params = L.CK_RSA_PKCS_PSS_PARAMS()
    params.hashAlg, params.mgf, params.sLen = L.CKM_SHA256, L.CKG_MGF1_SHA256, 32
    m = mechanism(L.CKM_SHA256_RSA_PKCS_PSS, params)
    assert session.lib.C_SignInit(session.handle, m, priv) == L.CKR_OK
    signature = session.fetch("C_Sign", MESSAGE)
    public_key.verify(signature, MESSAGE, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    assert session.lib.C_VerifyInit(session.handle, m, pub) == L.CKR_OK
    assert session.lib.C_Verify(session.handle, MESSAGE, signature) == L.CKR_OK
    assert session.lib.C_VerifyInit(session.handle, m, pub) == L.CKR_OK
    assert session.lib.C_Verify(session.handle, MESSAGE + b"!", signature) == L.CKR_SIGNATURE_INVALID


def test_rsa_pkcs1_signature(session):
    """Hash-and-sign in parts where the token offers it, else raw PKCS#1 v1.5
    (single-part only) over a DigestInfo made here: the signature is the same
    either way."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    pub, priv, public_key = rsa_pair(session)
    if L.CKM_SHA256_RSA_PKCS in session.mechanisms:
        assert session.lib.C_SignInit(session.handle, mechanism(L.CKM_SHA256_RSA_PKCS), priv) == L.CKR_OK
        for i in range(0, len(MESSAGE), 100):
            assert session.lib.C_SignUpdate(session.handle, MESSAGE[i:i + 100]) == L.CKR_OK
        if "C_SignFinal length query" in session.provider.lacks:
            out = L.ckbytelist(256)     # the signature's size: no length query
            assert session.lib.C_SignFinal(session.handle, out) == L.CKR_OK
            signature = bytes(out)
        else:
            signature = session.fetch("C_SignFinal")
    else:
        session.require(L.CKM_RSA_PKCS)
        digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(MESSAGE).digest()
        assert session.lib.C_SignInit(session.handle, mechanism(L.CKM_RSA_PKCS), priv) == L.CKR_OK
        signature = session.fetch("C_Sign", digest_info)
    assert len(signature) == 256
    public_key.verify(signature, MESSAGE, padding.PKCS1v15(), hashes.SHA256())


def test_rsa_oaep(session):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    session.require(L.CKM_RSA_PKCS_OAEP)
    pub, priv, public_key = rsa_pair(session)
    params = L.CK_RSA_PKCS_OAEP_PARAMS()
    params.hashAlg, params.mgf, params.source = L.CKM_SHA_1, L.CKG_MGF1_SHA1, L.CKZ_DATA_SPECIFIED
    m = mechanism(L.CKM_RSA_PKCS_OAEP, params)
    sealed = public_key.encrypt(b"sealed outside", padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None))
    assert session.lib.C_DecryptInit(session.handle, m, priv) == L.CKR_OK
    assert session.fetch("C_Decrypt", sealed) == b"sealed outside"
    assert session.lib.C_EncryptInit(session.handle, m, pub) == L.CKR_OK
    ciphertext = session.fetch("C_Encrypt", MESSAGE[:100])
    assert session.lib.C_DecryptInit(session.handle, m, priv) == L.CKR_OK
    assert session.fetch("C_Decrypt", ciphertext) == MESSAGE[:100]


def test_aes_cbc_pad(session):
    from cryptography.hazmat.primitives import padding as sym_padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    session.require(L.CKM_AES_KEY_GEN, L.CKM_AES_CBC_PAD)
    session.lacking("C_GenerateKey")
    key = L.CK_OBJECT_HANDLE()
    assert session.lib.C_GenerateKey(session.handle, mechanism(L.CKM_AES_KEY_GEN), template([
        (L.CKA_TOKEN, session.token_keys), (L.CKA_VALUE_LEN, 32), (L.CKA_SENSITIVE, False),
        (L.CKA_EXTRACTABLE, True), (L.CKA_ENCRYPT, True), (L.CKA_DECRYPT, True)]), key) == L.CKR_OK
    session.keep(key)
    value = session.attribute(key, L.CKA_VALUE)
    assert len(value) == 32
    iv = L.ckbytelist(os.urandom(16))
    m = mechanism(L.CKM_AES_CBC_PAD, iv)
    assert session.lib.C_EncryptInit(session.handle, m, key) == L.CKR_OK
    ciphertext = session.fetch("C_Encrypt", MESSAGE)
    padder = sym_padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(value), modes.CBC(bytes(iv))).encryptor()
    assert ciphertext == encryptor.update(padder.update(MESSAGE) + padder.finalize()) + encryptor.finalize()
    # Decryption in parts: the module asks the provider for each output's
    # length. Parts that end inside a block, where the token takes them.
    part = 96 if "partial CBC_PAD blocks" in session.provider.lacks else 100
    assert session.lib.C_DecryptInit(session.handle, m, key) == L.CKR_OK
    recovered = b""
    for i in range(0, len(ciphertext), part):
        recovered += session.provider_sized("C_DecryptUpdate", ciphertext[i:i + part])
    assert recovered + session.provider_sized("C_DecryptFinal") == MESSAGE


def test_random(session):
    first, second = L.ckbytelist(32), L.ckbytelist(32)
    assert session.lib.C_GenerateRandom(session.handle, first) == L.CKR_OK
    assert session.lib.C_GenerateRandom(session.handle, second) == L.CKR_OK
    assert len(first) == len(second) == 32 and bytes(first) != bytes(second)
