"""Encryption and decryption, and the two output conventions that every
byte-returning method shares: caller-sized (the output list's length is the
offer; empty asks for the length) and provider-sized (the method asks for the
length itself; Final methods add one spare byte). Against the fake provider
for the exact calls, against SoftHSM2 for AES-CBC-PAD, AES-GCM, AES-CTR and
RSA-OAEP checked with the `cryptography` package."""
import os

import pytest

from pkcs11_lowlevel import LowLevel
from pkcs11_lowlevel.LowLevel import CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED
from pkcs11_lowlevel.helpers import mechanism

from support.builders import object_holder, session_holder
from support.constants import ULONG_MAX
from support.messages import message, null_message
from support.processes import calls, run_python
from support.token import rsa_public_key


L = LowLevel


def mech_args():
    return [mechanism(L.CKM_AES_KEY_WRAP), object_holder(2), object_holder(3)]


# Caller-sized methods: (method, arguments between the session and the output
# list, the provider's name for the output buffer, its length pointer).
CALLER_SIZED = [
    ("C_Encrypt", lambda: [b"data"], "pEncryptedData", "pulEncryptedDataLen"),
    ("C_Decrypt", lambda: [b"data"], "pData", "pulDataLen"),
    ("C_Digest", lambda: [b"data"], "pDigest", "pulDigestLen"),
    ("C_Sign", lambda: [b"data"], "pSignature", "pulSignatureLen"),
    ("C_DigestFinal", lambda: [], "pDigest", "pulDigestLen"),
    ("C_SignFinal", lambda: [], "pSignature", "pulSignatureLen"),
    ("C_WrapKey", mech_args, "pWrappedKey", "pulWrappedKeyLen"),
]
PROVIDER_SIZED = [
    ("C_EncryptUpdate", [b"part"], "pEncryptedPart", "pulEncryptedPartLen", 0),
    ("C_DecryptUpdate", [b"part"], "pPart", "pulPartLen", 0),
    ("C_EncryptFinal", [], "pLastEncryptedPart", "pulLastEncryptedPartLen", 1),
    ("C_DecryptFinal", [], "pLastPart", "pulLastPartLen", 1),
]
OUTPUT = bytes(range(0xA0, 0xB0))  # what the fake produces in these tests



@pytest.mark.parametrize("name, before, buf, length", CALLER_SIZED, ids=[c[0] for c in CALLER_SIZED])
class TestCallerSized:
    def call(self, ll, fake_lib, name, before, out):
        return getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(5), *before(), out)

    def test_size_query_then_fetch(self, ll, fake_lib, fake, name, before, buf, length):
        fake.set_output(name, OUTPUT)
        out = L.ckbytelist()
        assert self.call(ll, fake_lib, name, before, out) == 0
        assert bytes(out) == bytes(16)
        assert self.call(ll, fake_lib, name, before, out) == 0
        assert bytes(out) == OUTPUT
        first, second = calls(fake, name)
        assert " %s=null *%s=0x0" % (buf, length) in first
        assert " %s=ptr *%s=0x10" % (buf, length) in second

    def test_longer_list_offers_its_bytes_and_shrinks(self, ll, fake_lib, fake, name, before, buf, length):
        fake.set_output(name, OUTPUT)
        out = L.ckbytelist(bytes(range(40)))
        assert self.call(ll, fake_lib, name, before, out) == 0
        assert bytes(out) == OUTPUT
        assert " %s=ptr *%s=0x28" % (buf, length) in calls(fake, name)[0]
        assert fake.last_input("%s.%s" % (name, buf)) == bytes(range(40))

    @pytest.mark.parametrize("write", [False, True])
    def test_error_leaves_the_list(self, ll, fake_lib, fake, name, before, buf, length, write):
        fake.set_rv(name, L.CKR_DEVICE_ERROR)
        fake.write_on_error(name, write)
        out = L.ckbytelist(b"\x01" * 32)
        assert self.call(ll, fake_lib, name, before, out) == L.CKR_DEVICE_ERROR
        assert bytes(out) == b"\x01" * 32

    def test_too_small_is_returned_and_the_list_kept(self, ll, fake_lib, fake, name, before, buf, length):
        fake.set_output(name, OUTPUT)
        out = L.ckbytelist(b"\x07" * 15)
        assert self.call(ll, fake_lib, name, before, out) == L.CKR_BUFFER_TOO_SMALL
        assert bytes(out) == b"\x07" * 15

    def test_length_beyond_the_offer_is_not_trusted(self, ll, fake_lib, fake, name, before, buf, length):
        fake.set_output(name, OUTPUT)
        fake.set_claimed_len(name, 1000)
        out = L.ckbytelist(b"\x07" * 20)
        assert self.call(ll, fake_lib, name, before, out) == 0
        assert bytes(out) == OUTPUT + b"\x07" * 4

    def test_announced_length_too_large_is_memory_error(self, ll, fake_lib, fake, name, before, buf, length):
        fake.set_claimed_len(name, ULONG_MAX)
        out = L.ckbytelist()
        with pytest.raises(MemoryError):
            self.call(ll, fake_lib, name, before, out)
        assert len(out) == 0


@pytest.mark.parametrize("name, before, buf, length, spare", PROVIDER_SIZED, ids=[c[0] for c in PROVIDER_SIZED])
class TestProviderSized:
    def call(self, ll, fake_lib, name, before, out):
        return getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(5), *before, out)

    def test_query_then_call_into_the_list(self, ll, fake_lib, fake, name, before, buf, length, spare):
        fake.set_output(name, OUTPUT)
        out = L.ckbytelist(b"\x09" * 100)
        assert self.call(ll, fake_lib, name, before, out) == 0
        assert bytes(out) == OUTPUT
        first, second = calls(fake, name)
        # The announced length goes in the second time, not the list's.
        assert " %s=null *%s=0x0" % (buf, length) in first
        assert " %s=ptr *%s=0x10" % (buf, length) in second

    @pytest.mark.parametrize("returned", [17, 18, 1000])
    def test_list_size_and_untrusted_lengths(self, ll, fake_lib, fake, name, before, buf, length, spare, returned):
        # The list offered holds the announced 16 bytes plus the spare byte;
        # a length past it leaves the list as it was offered.
        fake.set_output(name, OUTPUT)
        fake.set_claimed_len(name, returned, call=2)
        out = L.ckbytelist()
        assert self.call(ll, fake_lib, name, before, out) == 0
        expected = 16 + spare if returned > 16 + spare else returned
        assert bytes(out) == (OUTPUT + bytes(spare))[:expected]

    @pytest.mark.parametrize("initial", [b"", b"abc"])
    def test_no_output(self, ll, fake_lib, fake, name, before, buf, length, spare, initial):
        fake.set_output(name, b"")
        out = L.ckbytelist(initial)
        assert self.call(ll, fake_lib, name, before, out) == 0
        assert len(out) == 0
        # The second call offers a buffer even for nothing: a null one would
        # only ask for the length again and leave the part unprocessed.
        assert " %s=ptr *%s=0x0" % (buf, length) in calls(fake, name)[1]

    def test_failed_query_leaves_the_list(self, ll, fake_lib, fake, name, before, buf, length, spare):
        fake.set_rv(name, L.CKR_OPERATION_NOT_INITIALIZED, call=1)
        out = L.ckbytelist(b"abc")
        assert self.call(ll, fake_lib, name, before, out) == L.CKR_OPERATION_NOT_INITIALIZED
        assert bytes(out) == b"abc"
        assert fake.call_count(name) == 1

    @pytest.mark.parametrize("returned, expected", [(5, 5), (1000, None)])
    def test_failed_second_call_keeps_the_returned_length(self, ll, fake_lib, fake, name, before, buf, length, spare,
                                                          returned, expected):
        fake.set_output(name, OUTPUT)
        fake.set_rv(name, L.CKR_DEVICE_ERROR, call=2)
        fake.write_on_error(name)
        fake.set_claimed_len(name, returned, call=2)
        out = L.ckbytelist()
        assert self.call(ll, fake_lib, name, before, out) == L.CKR_DEVICE_ERROR
        assert len(out) == (16 + spare if expected is None else expected)

    @pytest.mark.parametrize("announced", [ULONG_MAX, ULONG_MAX - 1, ULONG_MAX // 2 + 1])
    def test_unholdable_length_is_memory_error(self, ll, fake_lib, fake, name, before, buf, length, spare, announced):
        fake.set_claimed_len(name, announced)
        out = L.ckbytelist(b"abc")
        with pytest.raises(MemoryError):
            self.call(ll, fake_lib, name, before, out)
        assert bytes(out) == b"abc"
        assert fake.call_count(name) == 1


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("name", ["C_EncryptUpdate", "C_EncryptFinal", "C_Encrypt"])
def test_allocation_failure_in_a_subprocess(fake_path, name):
    """A length a vector could hold but no allocator can give (2**62 bytes)."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's operator new aborts instead of throwing std::bad_alloc")
    code = """
import fake, pkcs11_lowlevel.LowLevel as L
from pkcs11_lowlevel import _LowLevel as ll
f = fake.FakeProvider(%r)
lib = ll.new_CPKCS11Lib()
assert ll.CPKCS11Lib_Load(lib, f.path) == 0
f.set_claimed_len(%r, 1 << 62)
s = L.CK_SESSION_HANDLE()
# A caller-sized method asks for the length with an empty list.
out = L.ckbytelist(b"" if %r == "C_Encrypt" else b"abc")
args = [b"x"] if %r != "C_EncryptFinal" else []
try:
    getattr(ll, "CPKCS11Lib_" + %r)(lib, s, *args, out)
except MemoryError:
    print("MemoryError", bytes(out))
""" % (fake_path, name, name, name, name)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "MemoryError %r\n" % (b"" if name == "C_Encrypt" else b"abc")


# Every method that refuses an empty input, with its arguments (None marks
# the empty one).
EMPTY_INPUT = [
    ("C_Encrypt", [None, "out"]),
    ("C_EncryptUpdate", [None, "out"]),
    ("C_Decrypt", [None, "out"]),
    ("C_DecryptUpdate", [None, "out"]),
    ("C_Digest", [None, "out"]),
    ("C_DigestUpdate", [None]),
    ("C_Sign", [None, "out"]),
    ("C_SignUpdate", [None]),
    ("C_Verify", [None, b"sig"]),
    ("C_Verify", [b"data", None]),
    ("C_VerifyUpdate", [None]),
    ("C_VerifyFinal", [None]),
]


@pytest.mark.parametrize("name, args", EMPTY_INPUT)
@pytest.mark.parametrize("empty", [b"", [], "ckbytelist"])
def test_empty_input_is_arguments_bad_without_a_call(ll, fake_lib, fake, name, args, empty):
    out = L.ckbytelist(b"keep")
    converted = [out if a == "out" else (L.ckbytelist() if empty == "ckbytelist" else empty) if a is None else a
                 for a in args]
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(), *converted) == CKR_ARGUMENTS_BAD
    assert fake.log() == []
    assert bytes(out) == b"keep"


@pytest.mark.parametrize("name, buf, length", [
    ("C_DigestUpdate", "pPart", "ulPartLen"),
    ("C_SignUpdate", "pPart", "ulPartLen"),
    ("C_VerifyUpdate", "pPart", "ulPartLen"),
    ("C_VerifyFinal", "pSignature", "ulSignatureLen"),
])
def test_input_only(ll, fake_lib, fake, name, buf, length):
    data = bytes(range(256)) * 3
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(7), bytearray(data)) == 0
    assert fake.last_input("%s.%s" % (name, buf)) == data
    assert " hSession=0x7 %s=ptr %s=0x300" % (buf, length) in fake.log()[0]
    fake.set_rv(name, L.CKR_SIGNATURE_INVALID)
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(7), L.ckbytelist(b"x")) == L.CKR_SIGNATURE_INVALID


def test_verify_passes_both_and_returns_the_verdict(ll, fake_lib, fake):
    assert ll.CPKCS11Lib_C_Verify(fake_lib, session_holder(3), b"data", [1, 2, 3]) == 0
    assert fake.log() == ["C_Verify hSession=0x3 pData=ptr ulDataLen=0x4 pData[]=64617461 "
                          "pSignature=ptr ulSignatureLen=0x3 pSignature[]=010203"]
    fake.set_rv("C_Verify", L.CKR_SIGNATURE_INVALID)
    assert ll.CPKCS11Lib_C_Verify(fake_lib, session_holder(3), b"data", b"sig") == L.CKR_SIGNATURE_INVALID


@pytest.mark.parametrize("name, data_arg", [
    ("C_Encrypt", "pData"), ("C_EncryptUpdate", "pPart"), ("C_Decrypt", "pEncryptedData"),
    ("C_DecryptUpdate", "pEncryptedPart"), ("C_Sign", "pData"), ("C_Digest", "pData"),
])
def test_same_list_in_and_out(ll, fake_lib, fake, name, data_arg):
    fake.set_output(name, b"0123456789")
    data = L.ckbytelist(b"plaintext!")
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(), data, data) == 0
    assert bytes(data) == b"0123456789"
    assert fake.last_input("%s.%s" % (name, data_arg)) == b"plaintext!"


@pytest.mark.parametrize("name, data_arg", [("C_EncryptUpdate", "pPart"), ("C_DecryptUpdate", "pEncryptedPart")])
def test_same_list_in_and_out_when_the_output_outgrows_it(ll, fake_lib, fake, name, data_arg):
    # The list is resized for the output before the provider reads the input:
    # the input must not be read from the list's old storage.
    fake.set_output(name, bytes(range(256)) * 16)
    data = L.ckbytelist(b"12345678")
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(), data, data) == 0
    assert bytes(data) == bytes(range(256)) * 16
    assert fake.last_input("%s.%s" % (name, data_arg)) == b"12345678"


def test_caller_sized_buffer_holds_the_lists_own_bytes(ll, fake_lib, fake):
    # The buffer offered is memory the library object reuses from call to
    # call; it must hold this list's bytes, never an earlier call's output,
    # and no two lists may end up sharing it.
    fake.set_output("C_Sign", b"\xaa" * 64)
    signature = L.ckbytelist(64)
    assert ll.CPKCS11Lib_C_Sign(fake_lib, session_holder(), b"data", signature) == 0
    fake.set_output("C_Encrypt", b"")
    fake.set_claimed_len("C_Encrypt", 32)
    out = L.ckbytelist(b"\x01" * 32)
    assert ll.CPKCS11Lib_C_Encrypt(fake_lib, session_holder(), b"x", out) == 0
    assert bytes(out) == b"\x01" * 32
    assert fake.last_input("C_Encrypt.pEncryptedData") == b"\x01" * 32
    fake.set_output("C_Digest", b"\xbb" * 64)
    digest = L.ckbytelist(64)
    assert ll.CPKCS11Lib_C_Digest(fake_lib, session_holder(), b"x", digest) == 0
    assert (bytes(signature), bytes(out), bytes(digest)) == (b"\xaa" * 64, b"\x01" * 32, b"\xbb" * 64)


INIT = [("C_EncryptInit", True), ("C_DecryptInit", True), ("C_SignInit", True), ("C_VerifyInit", True),
        ("C_DigestInit", False)]


@pytest.mark.parametrize("name, keyed", INIT)
def test_init_passes_the_mechanism_and_key(ll, fake_lib, fake, name, keyed):
    iv = L.ckbytelist(bytes(range(16)))
    m = mechanism(L.CKM_AES_CBC, iv)
    key = [object_holder(0x42)] if keyed else []
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(9), m, *key) == 0
    line = fake.log()[0]
    assert line.startswith("%s hSession=0x9 pMechanism=ptr mechanism=0x%x pParameter=ptr ulParameterLen=0x10 "
                           "pParameter[]=000102030405060708090a0b0c0d0e0f" % (name, L.CKM_AES_CBC))
    assert line.endswith(" hKey=0x42") == keyed
    fake.set_rv(name, L.CKR_MECHANISM_INVALID)
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(9), m, *key) == L.CKR_MECHANISM_INVALID


@pytest.mark.parametrize("name, keyed", INIT)
def test_init_with_no_mechanism(ll, fake_lib, fake, name, keyed):
    key = [object_holder(1)] if keyed else []
    # The fake refuses a null mechanism, and that code comes back.
    assert getattr(ll, "CPKCS11Lib_" + name)(fake_lib, session_holder(), None, *key) == CKR_ARGUMENTS_BAD
    assert " pMechanism=null" in fake.log()[0]


def test_digest_key(ll, fake_lib, fake):
    assert ll.CPKCS11Lib_C_DigestKey(fake_lib, session_holder(2), object_holder(0x33)) == 0
    assert fake.log() == ["C_DigestKey hSession=0x2 hKey=0x33"]


class TestParameters:
    """Each kind of parameter record reaches the provider by address, with the
    length the caller set, and the provider reads the caller's bytes as they
    are at the time of the call."""

    def test_gcm(self, ll, fake_lib, fake):
        import ctypes
        iv, aad = L.ckbytelist(b"\x00" * 12), L.ckbytelist(b"header")
        p = L.CK_GCM_PARAMS()
        p.pIv, p.ulIvLen, p.ulIvBits = iv, 12, 96
        p.pAAD, p.ulAADLen, p.ulTagBits = aad, 6, 128
        m = mechanism(L.CKM_AES_GCM, p)
        iv[0] = 0xEE  # changed in place after the pointer was set
        assert ll.CPKCS11Lib_C_EncryptInit(fake_lib, session_holder(), m, object_holder(1)) == 0
        assert fake.last_input("C_EncryptInit.pParameter") == ctypes.string_at(int(p.this), L.CK_GCM_PARAMS_LENGTH)
        assert fake.last_input("C_EncryptInit.pParameter.pIv") == b"\xee" + bytes(11)
        assert fake.last_input("C_EncryptInit.pParameter.pAAD") == b"header"
        assert "ulIvBits=0x60" in fake.log()[0] and "ulTagBits=0x80" in fake.log()[0]

    def test_ctr(self, ll, fake_lib, fake):
        p = L.CK_AES_CTR_PARAMS()
        p.ulCounterBits = 32
        p.cb = L.ckbytelist(bytes(range(16)))
        m = mechanism(L.CKM_AES_CTR, p)
        assert ll.CPKCS11Lib_C_DecryptInit(fake_lib, session_holder(), m, object_holder(1)) == 0
        assert fake.last_input("C_DecryptInit.pParameter.cb") == bytes(range(16))
        assert "ulCounterBits=0x20" in fake.log()[0]

    def test_oaep(self, ll, fake_lib, fake):
        label = L.ckbytelist(b"label")
        p = L.CK_RSA_PKCS_OAEP_PARAMS()
        p.hashAlg, p.mgf, p.source = L.CKM_SHA256, L.CKG_MGF1_SHA256, L.CKZ_DATA_SPECIFIED
        p.pSourceData, p.ulSourceDataLen = label, 5
        m = mechanism(L.CKM_RSA_PKCS_OAEP, p)
        assert ll.CPKCS11Lib_C_EncryptInit(fake_lib, session_holder(), m, object_holder(1)) == 0
        assert fake.last_input("C_EncryptInit.pParameter.pSourceData") == b"label"
        assert "hashAlg=0x%x mgf=0x%x source=0x1" % (L.CKM_SHA256, L.CKG_MGF1_SHA256) in fake.log()[0]

    def test_pss_changed_after_it_was_set(self, ll, fake_lib, fake):
        p = L.CK_RSA_PKCS_PSS_PARAMS()
        m = mechanism(L.CKM_RSA_PKCS_PSS, p)
        p.hashAlg, p.mgf, p.sLen = L.CKM_SHA256, L.CKG_MGF1_SHA256, 32
        assert ll.CPKCS11Lib_C_SignInit(fake_lib, session_holder(), m, object_holder(1)) == 0
        assert "hashAlg=0x%x mgf=0x%x sLen=0x20" % (L.CKM_SHA256, L.CKG_MGF1_SHA256) in fake.log()[0]

    def test_eddsa(self, ll, fake_lib, fake):
        context = L.ckbytelist(b"ctx")
        p = L.CK_EDDSA_PARAMS()
        p.phFlag, p.pContextData, p.ulContextDataLen = 1, context, 3
        m = mechanism(L.CKM_EDDSA, p)
        assert ll.CPKCS11Lib_C_VerifyInit(fake_lib, session_holder(), m, object_holder(1)) == 0
        assert fake.last_input("C_VerifyInit.pParameter.pContextData") == b"ctx"
        assert "phFlag=0x1" in fake.log()[0]

    @pytest.mark.parametrize("box", ["CK_OBJECT_HANDLE", "CK_EXTRACT_PARAMS"])
    def test_ulong_boxes(self, ll, fake_lib, fake, box):
        b = getattr(L, box)()
        m = mechanism(L.CKM_CONCATENATE_BASE_AND_KEY, b)
        b.assign(0x1234)
        assert ll.CPKCS11Lib_C_DeriveKey(fake_lib, session_holder(), m, object_holder(1), [], object_holder()) == 0
        assert " *pParameter=0x1234" in fake.log()[0]


# Every method with arguments that convert, for the not-loaded rule.
def all_methods():
    s, k = session_holder, object_holder
    return [
        ("C_EncryptInit", lambda: [s(), mechanism(1), k()]), ("C_Encrypt", lambda: [s(), b"d", L.ckbytelist(b"o")]),
        ("C_EncryptUpdate", lambda: [s(), b"d", L.ckbytelist(b"o")]), ("C_EncryptFinal", lambda: [s(), L.ckbytelist(b"o")]),
        ("C_DecryptInit", lambda: [s(), mechanism(1), k()]), ("C_Decrypt", lambda: [s(), b"d", L.ckbytelist(b"o")]),
        ("C_DecryptUpdate", lambda: [s(), b"d", L.ckbytelist(b"o")]), ("C_DecryptFinal", lambda: [s(), L.ckbytelist(b"o")]),
        ("C_DigestInit", lambda: [s(), mechanism(1)]), ("C_Digest", lambda: [s(), b"d", L.ckbytelist(b"o")]),
        ("C_DigestUpdate", lambda: [s(), b"d"]), ("C_DigestKey", lambda: [s(), k()]),
        ("C_DigestFinal", lambda: [s(), L.ckbytelist(b"o")]), ("C_SignInit", lambda: [s(), mechanism(1), k()]),
        ("C_Sign", lambda: [s(), b"d", L.ckbytelist(b"o")]), ("C_SignUpdate", lambda: [s(), b"d"]),
        ("C_SignFinal", lambda: [s(), L.ckbytelist(b"o")]), ("C_VerifyInit", lambda: [s(), mechanism(1), k()]),
        ("C_Verify", lambda: [s(), b"d", b"s"]), ("C_VerifyUpdate", lambda: [s(), b"d"]),
        ("C_VerifyFinal", lambda: [s(), b"s"]),
        ("C_GenerateKey", lambda: [s(), mechanism(1), [], k(5)]),
        ("C_GenerateKeyPair", lambda: [s(), mechanism(1), [], [], k(5), k(6)]),
        ("C_WrapKey", lambda: [s(), mechanism(1), k(), k(), L.ckbytelist(b"o")]),
        ("C_UnwrapKey", lambda: [s(), mechanism(1), k(), b"w", [], k(5)]),
        ("C_DeriveKey", lambda: [s(), mechanism(1), k(), [], k(5)]),
        ("C_SeedRandom", lambda: [s(), b"seed"]), ("C_GenerateRandom", lambda: [s(), L.ckbytelist(b"o")]),
    ]


def snapshot(args):
    out = []
    for a in args:
        if isinstance(a, L.ckbytelist):
            out.append(bytes(a))
        elif isinstance(a, L.CK_OBJECT_HANDLE):
            out.append(a.value())
        else:
            out.append(None)
    return out


@pytest.mark.parametrize("name, make", all_methods(), ids=[m[0] for m in all_methods()])
def test_not_loaded(ll, lib, name, make):
    args = make()
    before = snapshot(args)
    assert getattr(ll, "CPKCS11Lib_" + name)(lib, *args) == CKR_CRYPTOKI_NOT_INITIALIZED
    assert snapshot(args) == before


def test_methods_stand_in_the_standard_order(ll):
    names = [n[len("CPKCS11Lib_"):] for n in vars(ll) if n.startswith("CPKCS11Lib_C_")]
    ours = [m[0] for m in all_methods()]
    assert [n for n in names if n in ours] == ours


@pytest.mark.parametrize("name, args, argnum, error, type_text", [
    ("C_Sign", [None, b"d", "out"], 2, ValueError, "CK_SESSION_HANDLE"),
    ("C_Sign", [5, b"d", "out"], 2, TypeError, "CK_SESSION_HANDLE"),
    ("C_Encrypt", ["s", b"d", None], 4, ValueError, "std::vector< unsigned char > &"),
    ("C_Encrypt", ["s", b"d", [0, 0]], 4, TypeError, "std::vector< unsigned char > &"),
    ("C_Encrypt", ["s", b"d", b"out"], 4, TypeError, "std::vector< unsigned char > &"),
    ("C_Encrypt", ["s", None, "out"], 3, TypeError, "std::vector< unsigned char >"),
    ("C_Encrypt", ["s", [256], "out"], 3, TypeError, "std::vector< unsigned char >"),
    ("C_Encrypt", ["s", "text", "out"], 3, TypeError, "std::vector< unsigned char >"),
    ("C_Verify", ["s", b"d", 7], 4, TypeError, "std::vector< unsigned char >"),
    ("C_EncryptInit", ["s", "mech", None], 4, ValueError, "CK_OBJECT_HANDLE"),
    ("C_EncryptInit", ["s", L.CK_GCM_PARAMS(), "key"], 3, TypeError, "CK_MECHANISM *"),
    ("C_DigestInit", ["s", 3], 3, TypeError, "CK_MECHANISM *"),
    ("C_DecryptFinal", ["s", None], 3, ValueError, "std::vector< unsigned char > &"),
])
def test_argument_errors(ll, fake_lib, fake, name, args, argnum, error, type_text):
    fill = {"s": session_holder(), "out": L.ckbytelist(b"o"), "mech": mechanism(1), "key": object_holder()}
    args = [fill.get(a, a) if isinstance(a, str) and a in fill else a for a in args]
    with pytest.raises(error) as e:
        getattr(ll, "CPKCS11Lib_" + name)(fake_lib, *args)
    assert type(e.value) is error
    expected = (null_message if error is ValueError else message)("CPKCS11Lib_" + name, argnum, type_text)
    assert str(e.value) == expected
    assert fake.log() == []


@pytest.mark.parametrize("name, count", [("C_Encrypt", 4), ("C_EncryptFinal", 3), ("C_DigestKey", 3)])
def test_argument_counts(ll, lib, name, count):
    with pytest.raises(TypeError) as e:
        getattr(ll, "CPKCS11Lib_" + name)(lib)
    assert str(e.value) == "CPKCS11Lib_%s expected %d arguments, got 1" % (name, count)


# ---- SoftHSM2 ----

def encrypt(token, m, key, data, parts=None):
    """Single-part (parts None) or multi-part encryption through the module."""
    assert token.call("C_EncryptInit", m, key) == 0
    return run(token, "C_Encrypt", data, parts)


def decrypt(token, m, key, data, parts=None):
    assert token.call("C_DecryptInit", m, key) == 0
    return run(token, "C_Decrypt", data, parts)


def run(token, base, data, parts):
    if parts is None:
        out = L.ckbytelist()
        assert token.call(base, data, out) == 0
        assert token.call(base, data, out) == 0
        return bytes(out)
    result = b""
    for i in range(0, len(data), parts):
        out = L.ckbytelist()
        assert token.call(base + "Update", data[i:i + parts], out) == 0
        result += bytes(out)
    out = L.ckbytelist()
    assert token.call(base + "Final", out) == 0
    return result + bytes(out)


DATA = os.urandom(1000)


@pytest.mark.parametrize("parts", [None, 1, 17, 64])
class TestSoftHSMSymmetric:
    def test_aes_cbc_pad(self, token, parts):
        from cryptography.hazmat.primitives import padding
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        key = token.aes_key()
        value = token.attribute(key, L.CKA_VALUE)
        iv = L.ckbytelist(os.urandom(16))
        m = mechanism(L.CKM_AES_CBC_PAD, iv)
        ciphertext = encrypt(token, m, key, DATA, parts)
        padder = padding.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(value), modes.CBC(bytes(iv))).encryptor()
        assert ciphertext == enc.update(padder.update(DATA) + padder.finalize()) + enc.finalize()
        assert decrypt(token, m, key, ciphertext, parts) == DATA

    def test_aes_gcm(self, token, parts):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        key = token.aes_key()
        value = token.attribute(key, L.CKA_VALUE)
        iv, aad = L.ckbytelist(os.urandom(12)), L.ckbytelist(b"associated data")
        p = L.CK_GCM_PARAMS()
        p.pIv, p.ulIvLen, p.ulIvBits = iv, 12, 96
        p.pAAD, p.ulAADLen, p.ulTagBits = aad, len(aad), 128
        m = mechanism(L.CKM_AES_GCM, p)
        ciphertext = encrypt(token, m, key, DATA, parts)
        assert ciphertext == AESGCM(value).encrypt(bytes(iv), DATA, bytes(aad))
        assert decrypt(token, m, key, ciphertext, parts) == DATA
        tampered = bytearray(ciphertext)
        tampered[0] ^= 1
        assert token.call("C_DecryptInit", m, key) == 0
        out = L.ckbytelist(len(DATA) + 16)
        assert token.call("C_Decrypt", bytes(tampered), out) != 0
        assert bytes(out) == bytes(len(DATA) + 16)

    def test_aes_ctr(self, token, parts):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        key = token.aes_key()
        value = token.attribute(key, L.CKA_VALUE)
        counter = os.urandom(16)
        p = L.CK_AES_CTR_PARAMS()
        p.ulCounterBits = 128
        p.cb = L.ckbytelist(counter)
        m = mechanism(L.CKM_AES_CTR, p)
        ciphertext = encrypt(token, m, key, DATA, parts)
        enc = Cipher(algorithms.AES(value), modes.CTR(counter)).encryptor()
        assert ciphertext == enc.update(DATA) + enc.finalize()
        assert decrypt(token, m, key, ciphertext, parts) == DATA


def test_softhsm_rsa_oaep(token):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    pub, priv = token.rsa_key_pair()
    p = L.CK_RSA_PKCS_OAEP_PARAMS()
    # SoftHSM2 2.6 does OAEP with SHA-1, MGF1-SHA1 and no label only.
    p.hashAlg, p.mgf, p.source = L.CKM_SHA_1, L.CKG_MGF1_SHA1, L.CKZ_DATA_SPECIFIED
    m = mechanism(L.CKM_RSA_PKCS_OAEP, p)
    message_ = b"attack at dawn"
    ciphertext = encrypt(token, m, pub, message_)
    assert len(ciphertext) == 256
    assert decrypt(token, m, priv, ciphertext) == message_
    # Encrypted independently, decrypted by the token.
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    theirs = rsa_public_key(token, pub).encrypt(b"from outside", oaep)
    assert decrypt(token, m, priv, theirs) == b"from outside"


def test_softhsm_size_query_and_short_buffer(token):
    key = token.aes_key()
    iv = L.ckbytelist(bytes(16))  # the mechanism holds its address only
    m = mechanism(L.CKM_AES_CBC_PAD, iv)
    assert token.call("C_EncryptInit", m, key) == 0
    out = L.ckbytelist()
    assert token.call("C_Encrypt", b"x" * 20, out) == 0
    assert len(out) == 32 and bytes(out) == bytes(32)
    short = L.ckbytelist(b"\x05" * 8)
    assert token.call("C_Encrypt", b"x" * 20, short) == L.CKR_BUFFER_TOO_SMALL
    assert bytes(short) == b"\x05" * 8
    assert token.call("C_Encrypt", b"x" * 20, out) == 0
    assert len(out) == 32 and bytes(out) != bytes(32)
