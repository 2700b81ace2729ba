"""The records of the message and 3.2 functions (CK_GCM_MESSAGE_PARAMS and the
others: classes of LowLevel that the companion makes from the records table)
and the parameter a message method copies for the provider and writes back:
members and their conversions beside the module's own records, pointer
members kept as the ckbytelist they were set from, and, through the fake
provider, what the provider reads through a copied record and writes into
the caller's lists, on both library classes."""
import ctypes
import gc
import json
import textwrap
import weakref

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import _tables
from pkcs11_lowlevel.LowLevel import (CK_ASYNC_DATA, CK_CCM_MESSAGE_PARAMS, CK_GCM_MESSAGE_PARAMS,
                                      CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, CK_SIGN_ADDITIONAL_CONTEXT)
from support.nss import nss_softokn  # noqa: F401 (a fixture)
from support.processes import run_python

ULONG_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_ulong))) - 1
MEMBERS = {record: members for record, binding, members, _mechanisms in _tables.RECORDS if binding == "package"}
NUMBERS = [(record, name) for record in MEMBERS for name, ctype, _length in MEMBERS[record] if not ctype.endswith("_PTR")]
POINTERS = [(record, name) for record in MEMBERS for name, ctype, _length in MEMBERS[record] if ctype.endswith("_PTR")]


def test_the_records_of_the_table_are_the_classes_named_in_pkcs11():
    assert set(MEMBERS) == set(_tables.PACKAGE_RECORDS) == {
        "CK_GCM_MESSAGE_PARAMS", "CK_CCM_MESSAGE_PARAMS", "CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS",
        "CK_SIGN_ADDITIONAL_CONTEXT", "CK_ASYNC_DATA"}
    assert (CK_GCM_MESSAGE_PARAMS, CK_CCM_MESSAGE_PARAMS, CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS,
            CK_SIGN_ADDITIONAL_CONTEXT, CK_ASYNC_DATA) == tuple(getattr(L, r) for r in _tables.PACKAGE_RECORDS)
    # _LowLevel keeps its surface: no type, no flat function of them.
    assert not [n for n in vars(L._LowLevel) if any(r in n for r in MEMBERS)]


@pytest.mark.parametrize("record", sorted(MEMBERS))
def test_a_new_record_has_the_tables_members_all_zero_or_none(record):
    cls = getattr(L, record)
    assert (cls.__module__, cls.__name__) == ("pkcs11_lowlevel.LowLevel", record)
    assert [n for n in vars(cls) if not n.startswith("__")] == [name for name, _ctype, _length in MEMBERS[record]]
    shown = ", ".join("%s=%s" % (name, "None" if ctype.endswith("_PTR") else 0)
                      for name, ctype, _length in MEMBERS[record])
    assert repr(cls()) == "%s(%s)" % (record, shown)
    with pytest.raises(TypeError, match=r"%s\(\) takes no arguments" % record):
        cls(0)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("record, member", NUMBERS)
def test_number_members_take_ints_as_the_modules_records_do(record, member):
    obj = getattr(L, record)()
    for value in (1, 0x1234, ULONG_MAX, 0):
        setattr(obj, member, value)
        assert getattr(obj, member) == value
    setattr(obj, member, 7)
    before = repr(obj)
    module_record = L.CK_GCM_PARAMS()
    for bad in ("7", 1.5, None, -1, ULONG_MAX + 1, b"\x07", L.ckbytelist(b"\x07")):
        with pytest.raises((TypeError, OverflowError)) as ours:
            setattr(obj, member, bad)
        with pytest.raises((TypeError, OverflowError)) as theirs:
            module_record.ulIvLen = bad
        assert type(ours.value) is type(theirs.value), bad
        assert str(ours.value) == str(theirs.value).replace("CK_GCM_PARAMS_ulIvLen", "%s_%s" % (record, member))
    with pytest.raises(AttributeError):
        delattr(obj, member)
    assert repr(obj) == before and getattr(obj, member) == 7


@pytest.mark.parametrize("record, member", POINTERS)
def test_pointer_members_keep_the_ckbytelist_they_are_set_from(record, member):
    obj = getattr(L, record)()
    lst = L.ckbytelist(b"\x01\x02\x03")
    setattr(obj, member, lst)
    assert getattr(obj, member) is lst
    assert "%s=ckbytelist(b'\\x01\\x02\\x03')" % member in repr(obj)
    # The record holds the list: it outlives every other reference.
    alive = weakref.ref(lst)
    del lst
    gc.collect()
    assert alive() is not None and bytes(getattr(obj, member)) == b"\x01\x02\x03"
    # Lengths are the caller's, as for the module's records.
    assert all(getattr(obj, name) == 0 for r, name in NUMBERS if r == record)
    before = repr(obj)
    module_record = L.CK_GCM_PARAMS()
    for bad in (b"\x01", bytearray(b"\x01"), "x", 1, L.ckulonglist([1]), CK_GCM_MESSAGE_PARAMS(), L.CK_GCM_PARAMS()):
        with pytest.raises(TypeError) as ours:
            setattr(obj, member, bad)
        with pytest.raises(TypeError) as theirs:
            module_record.pIv = bad
        assert str(ours.value) == str(theirs.value), bad
    with pytest.raises(AttributeError):
        delattr(obj, member)
    assert repr(obj) == before
    setattr(obj, member, None)
    assert getattr(obj, member) is None and alive() is None


def test_a_deleted_list_is_reported_as_the_module_reports_it():
    ours, theirs = CK_GCM_MESSAGE_PARAMS(), L.CK_GCM_PARAMS()
    lst = L.ckbytelist(b"iv")
    ours.pIv = theirs.pIv = lst
    L._LowLevel.delete_ckbytelist(lst)
    with pytest.raises(ValueError) as mine:
        ours.pIv
    with pytest.raises(ValueError) as module:
        theirs.pIv
    assert str(mine.value) == str(module.value).replace("CK_GCM_PARAMS", "CK_GCM_MESSAGE_PARAMS")
    repr(ours)                                   # never raises
    ours.pIv = None
    assert ours.pIv is None


def test_a_cycle_through_a_record_is_collected():
    obj = CK_SIGN_ADDITIONAL_CONTEXT()
    lst = L.ckbytelist(b"context")
    obj.pContext = lst
    lst.record = obj
    alive = weakref.ref(lst)
    del obj, lst
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("record", sorted(MEMBERS))
def test_raw_memory_is_refused_for_a_record_of_the_companions(record):
    """Raw access is _LowLevel's, for its own objects: the companion's
    records are none of them, read or written."""
    obj = getattr(L, record)()
    before = repr(obj)
    with pytest.raises(TypeError, match="argument 1 of type 'void \\*'"):
        L.cdata(obj, 1)
    with pytest.raises(TypeError, match="argument 1 of type 'void \\*'"):
        L.memmove(obj, "\x01" * 8)
    assert repr(obj) == before


# --- the parameter of a message call, through the fake provider -------------------------------------

needs_message_methods = pytest.mark.skipif(not hasattr(L.CPKCS11Lib, "C_EncryptMessage"),
                                           reason="the library classes have no message methods in this build")
CKG_GENERATE_COUNTER = 2
IV = bytes(range(0xa0, 0xb0))
TAG = bytes(range(0x70, 0x80))


def gcm(iv, tag):
    record = CK_GCM_MESSAGE_PARAMS()
    record.pIv, record.ulIvLen, record.ulIvFixedBits = iv, len(iv), 32
    record.ivGenerator = CKG_GENERATE_COUNTER
    record.pTag, record.ulTagBits = tag, 8 * len(tag)
    return record, "pIv", "pTag"


def ccm(iv, tag):
    record = CK_CCM_MESSAGE_PARAMS()
    record.ulDataLen = 5
    record.pNonce, record.ulNonceLen, record.ulNonceFixedBits = iv, len(iv), 32
    record.nonceGenerator = CKG_GENERATE_COUNTER
    record.pMAC, record.ulMACLen = tag, len(tag)
    return record, "pNonce", "pMAC"


def chacha(iv, tag):
    record = CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS()
    record.pNonce, record.ulNonceLen = iv, len(iv)
    record.pTag = tag
    return record, "pNonce", "pTag"


# (mechanism, record maker, IV length, tag length, the IV the fake leaves: four fixed bytes, then its
# pattern's bytes at the same places)
MESSAGES = [
    ("CKM_AES_GCM", gcm, 12, 16, b"\xff" * 4 + IV[4:12]),
    ("CKM_AES_CCM", ccm, 7, 12, b"\xff" * 4 + IV[4:7]),
    ("CKM_CHACHA20_POLY1305", chacha, 12, 16, b"\xff" * 12),
]


@pytest.fixture
def message_session(fake, fake_session):
    """A session of each library class on the fake, whose encryptions write
    IV and TAG through their parameter records."""
    fake.set_message_output("iv", IV)
    fake.set_message_output("tag", TAG)
    return fake_session


def encrypt(lib, session, record, out, mechanism="CKM_AES_GCM"):
    mechanism, name = L.CK_MECHANISM(), mechanism
    mechanism.mechanism = getattr(L, name)
    assert lib.C_MessageEncryptInit(session, mechanism, L.CK_OBJECT_HANDLE()) == L.CKR_OK
    return lib.C_EncryptMessage(session, record, b"", b"plain", out)


@needs_message_methods
@pytest.mark.parametrize("mechanism, make, iv_len, tag_len, iv_written", MESSAGES)
def test_the_provider_reads_a_copy_and_writes_into_the_records_lists(fake, message_session, mechanism, make, iv_len,
                                                                     tag_len, iv_written):
    lib, session = message_session
    iv, tag = L.ckbytelist(b"\xff" * iv_len), L.ckbytelist(tag_len)
    record, iv_member, tag_member = make(iv, tag)
    before = repr(record)
    out = L.ckbytelist(16)
    assert encrypt(lib, session, record, out, mechanism) == L.CKR_OK
    # What the provider read: the caller's bytes, as many as the record says.
    assert fake.last_input("C_EncryptMessage.pParameter.%s" % iv_member) == b"\xff" * iv_len
    # What it wrote through the copy reached the lists the record holds.
    assert (bytes(iv), bytes(tag)) == (iv_written, TAG[:tag_len])
    assert getattr(record, iv_member) is iv and getattr(record, tag_member) is tag
    assert repr(record).split("(")[0] == before.split("(")[0]


@needs_message_methods
def test_a_length_beyond_its_list_or_a_deleted_list_is_refused_before_the_provider_sees_it(fake, message_session):
    lib, session = message_session
    iv, tag = L.ckbytelist(12), L.ckbytelist(16)
    record, _, _ = gcm(iv, tag)
    record.ulIvLen = 13
    out = L.ckbytelist(16)
    calls = fake.call_count("C_EncryptMessage")
    with pytest.raises(ValueError, match="CK_GCM_MESSAGE_PARAMS.ulIvLen is 13, more than the 12 bytes pIv refers to"):
        encrypt(lib, session, record, out)
    record.ulIvLen, record.ulTagBits = 12, 129                  # 17 bytes, rounded up
    with pytest.raises(ValueError, match="ulTagBits is 129, more than the 16 bytes pTag"):
        encrypt(lib, session, record, out)
    record.ulTagBits = 128
    L._LowLevel.delete_ckbytelist(tag)
    with pytest.raises(ValueError, match="CK_GCM_MESSAGE_PARAMS.pTag refers to a deleted object"):
        encrypt(lib, session, record, out)
    chacha_record, _, _ = chacha(L.ckbytelist(12), L.ckbytelist(15))
    with pytest.raises(ValueError, match="pTag is read as 16 bytes, more than the 15 bytes"):
        encrypt(lib, session, chacha_record, out, "CKM_CHACHA20_POLY1305")
    assert fake.call_count("C_EncryptMessage") == calls
    assert bytes(iv) == bytes(12) and len(out) == 16


@needs_message_methods
def test_bytes_and_a_ckbytelist_are_passed_as_they_are_and_never_written(fake, message_session):
    lib, session = message_session
    raw = b"\x01\x02\x03\x04\x05"                               # no record's size: raw bytes to the fake
    for given in (raw, bytearray(raw), L.ckbytelist(raw)):
        assert encrypt(lib, session, given, L.ckbytelist(16)) == L.CKR_OK
        assert fake.last_input("C_EncryptMessage.pParameter") == raw and bytes(given) == raw


@needs_message_methods
@pytest.mark.threads
def test_lists_changed_during_a_concurrent_call_get_only_what_still_fits(slow):
    """The slow provider keeps the call inside while the lists change: it
    reads only the call's copy, and once it returns each list the record was
    set from when the call was made gets what was written for it, unless it
    was resized or deleted meanwhile."""
    from slow import during, open_session

    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(slow.path) == L.CKR_OK
    try:
        session = open_session(lib)
        mechanism = L.CK_MECHANISM()
        mechanism.mechanism = L.CKM_AES_GCM
        assert lib.C_MessageEncryptInit(session, mechanism, L.CK_OBJECT_HANDLE()) == L.CKR_OK
        given = b"fixd" + bytes(8)
        generated = b"fixd" + bytes(i ^ 0x5a for i in range(4, 12))
        written_tag = bytes(0xc0 + i for i in range(16))

        def encrypt_while(meddle):
            iv, tag, out = L.ckbytelist(given), L.ckbytelist(16), L.ckbytelist(5)
            record, _, _ = gcm(iv, tag)
            rv = during(slow, 100, lambda: lib.C_EncryptMessage(session, record, b"aad", b"plain", out),
                        lambda: meddle(record, iv, tag))
            return rv, record, iv, tag, out

        rv, _, iv, tag, out = encrypt_while(lambda record, iv, tag: None)
        assert rv == L.CKR_OK and (bytes(iv), bytes(tag)) == (generated, written_tag)
        assert bytes(out) == bytes((i + 5 + b"plain"[i]) & 0xFF for i in range(5))
        rv, _, iv, tag, _ = encrypt_while(lambda record, iv, tag: iv.append(7))
        assert rv == L.CKR_OK and (bytes(iv), bytes(tag)) == (given + b"\x07", written_tag)
        other = L.ckbytelist(12)

        def swap_and_delete(record, iv, tag):
            record.pIv = other
            L._LowLevel.delete_ckbytelist(tag)
        rv, record, iv, _, _ = encrypt_while(swap_and_delete)
        assert rv == L.CKR_OK and bytes(iv) == generated and bytes(other) == bytes(12) and record.pIv is other
    finally:
        lib.Unload()


# --- on NSS's soft token, loaded directly, in a child process (a bad call can crash softokn) ----------

needs_nss_methods = pytest.mark.skipif(not hasattr(L.CPKCS11Lib, "C_EncryptMessage") or
                                       not hasattr(L.CPKCS11Lib, "LoadWithReserved"),
                                       reason="the library classes have no message methods or LoadWithReserved")
KEY, PLAINTEXT, AAD = bytes(range(32)), b"a message of some length", b"associated"

NSS_MESSAGES = """
    import json
    from pkcs11_lowlevel import LowLevel as L, helpers as H
    cls, path, params, key_bytes, plaintext, aad = ARGS
    lib = getattr(L, cls)()
    assert lib.LoadWithReserved(path, params) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == L.CKR_OK

    def key(key_type, value):
        handle = L.CK_OBJECT_HANDLE()
        assert lib.C_CreateObject(session, H.template({
            L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: key_type, L.CKA_VALUE: value,
            L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True}), handle) == L.CKR_OK
        return handle

    def mechanism(kind):
        m = L.CK_MECHANISM()
        m.mechanism = kind
        return m

    def gcm(iv, fixed_bits, generator, tag):
        record = L.CK_GCM_MESSAGE_PARAMS()
        record.pIv, record.ulIvLen, record.ulIvFixedBits, record.ivGenerator = iv, len(iv), fixed_bits, generator
        record.pTag, record.ulTagBits = tag, 8 * len(tag)
        return record

    def chacha(nonce, tag):
        record = L.CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS()
        record.pNonce, record.ulNonceLen, record.pTag = nonce, len(nonce), tag
        return record

    def run(kind, handle, make, make_again):
        # Two messages sealed, their IV and tag read back from the records'
        # lists, then each opened with them, and once with a zero tag.
        out = {"sealed": [], "opened": []}
        assert lib.C_MessageEncryptInit(session, mechanism(kind), handle) == L.CKR_OK
        for _ in range(2):
            iv, tag, ciphertext = make()
            rv = lib.C_EncryptMessage(session, make_again(iv, tag), aad, plaintext, ciphertext)
            out["sealed"].append([rv, bytes(iv).hex(), bytes(ciphertext).hex(), bytes(tag).hex()])
        assert lib.C_MessageEncryptFinal(session) == L.CKR_OK
        assert lib.C_MessageDecryptInit(session, mechanism(kind), handle) == L.CKR_OK
        for _, iv, ciphertext, tag in out["sealed"] + [out["sealed"][0][:3] + ["00" * 16]]:
            back = L.ckbytelist(len(plaintext))
            record = make_again(L.ckbytelist(bytes.fromhex(iv)), L.ckbytelist(bytes.fromhex(tag)))
            rv = lib.C_DecryptMessage(session, record, aad, L.ckbytelist(bytes.fromhex(ciphertext)), back)
            out["opened"].append([rv, bytes(back).hex()])
        assert lib.C_MessageDecryptFinal(session) == L.CKR_OK
        return out

    fresh = lambda iv: (L.ckbytelist(iv), L.ckbytelist(16), L.ckbytelist(len(plaintext)))
    counter = [0]
    def nonce():
        counter[0] += 1
        return fresh(bytes([counter[0]]) * 12)
    result = {
        "gcm": run(L.CKM_AES_GCM, key(L.CKK_AES, key_bytes[:16]), lambda: fresh(b"fixd" + bytes(8)),
                   lambda iv, tag: gcm(iv, 32, GENERATOR, tag)),
        "chacha": run(L.CKM_CHACHA20_POLY1305, key(L.CKK_CHACHA20, key_bytes), nonce, chacha),
    }
    # Left loaded: the soft token frees not all it allocated at C_Finalize, and
    # once unloaded that memory is a leak no suppression can name.
    print(json.dumps(result))
"""


@needs_nss_methods
@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("cls", ["CPKCS11Lib", "ConcurrentCPKCS11Lib"])
def test_nss_seals_with_a_generated_iv_read_back_from_the_records_list(nss_softokn, cls):
    code = textwrap.dedent(NSS_MESSAGES).replace("GENERATOR", str(CKG_GENERATE_COUNTER))
    result = run_python(code.replace("ARGS", repr((cls, nss_softokn.path, nss_softokn.no_database, KEY, PLAINTEXT,
                                                   AAD))), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    out = json.loads(result.stdout)
    gcm, chacha = out["gcm"], out["chacha"]
    ivs = [bytes.fromhex(iv) for _, iv, _, _ in gcm["sealed"]]
    # The counter generator kept the fixed part and made the rest, once per message.
    assert ivs[0][:4] == ivs[1][:4] == b"fixd" and ivs[0] != ivs[1]
    for name, aead in (("gcm", AESGCM(KEY[:16])), ("chacha", ChaCha20Poly1305(KEY))):
        sealed = out[name]["sealed"]
        assert [rv for rv, _, _, _ in sealed] == [L.CKR_OK] * 2
        for _, iv, ciphertext, tag in sealed:
            assert aead.encrypt(bytes.fromhex(iv), PLAINTEXT, AAD) == bytes.fromhex(ciphertext + tag)
        assert out[name]["opened"][:2] == [[L.CKR_OK, PLAINTEXT.hex()]] * 2
        assert out[name]["opened"][2][0] != L.CKR_OK
    assert [bytes.fromhex(iv) for _, iv, _, _ in chacha["sealed"]] == [b"\x01" * 12, b"\x02" * 12]
