"""A provider that lies about what it wrote: every place where the module
reads back a length, a count or a handle stays inside the memory it
offered, whatever the provider claims. One table, one row per method and
claim; the sanitizer run turns any read past a buffer into a failure.
Families already covered in detail elsewhere (slot, mechanism and found
counts; attribute lengths; the Update/Final conventions) appear here with
the claims those files do not make."""
import pytest

from pkcs11_lowlevel import LowLevel as L

from support.constants import ULONG_MAX


OUTPUT = bytes(range(1, 17))

CALLER_SIZED = ["C_Encrypt", "C_Decrypt", "C_Digest", "C_Sign", "C_DigestFinal", "C_SignFinal", "C_WrapKey"]
PROVIDER_SIZED = ["C_EncryptUpdate", "C_DecryptUpdate", "C_EncryptFinal", "C_DecryptFinal"]


def byte_call(ll, lib, name, out):
    s = L.CK_SESSION_HANDLE()
    if name == "C_WrapKey":
        return ll.CPKCS11Lib_C_WrapKey(lib, s, L.CK_MECHANISM(), L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE(), out)
    if name.endswith("Final"):
        return getattr(ll, "CPKCS11Lib_" + name)(lib, s, out)
    return getattr(ll, "CPKCS11Lib_" + name)(lib, s, b"data", out)


# Caller-sized outputs: (offered, claim) -> what the list holds afterwards.
# A claim beyond the offered buffer takes only the offered bytes; a claim
# no vector can hold after a length query is MemoryError, list unchanged.
CALLER_CASES = [
    (20, 21, OUTPUT + b"\x07" * 4),
    (20, 1 << 20, OUTPUT + b"\x07" * 4),
    (20, ULONG_MAX, OUTPUT + b"\x07" * 4),
    (20, 3, OUTPUT[:3]),
    (0, 7, bytes(7)),
    (0, ULONG_MAX, MemoryError),
]


@pytest.mark.parametrize("offered, claim, expected", CALLER_CASES)
@pytest.mark.parametrize("name", CALLER_SIZED)
def test_caller_sized_output(ll, fake_lib, fake, name, offered, claim, expected):
    fake.set_output(name, OUTPUT)
    fake.set_claimed_len(name, claim)
    out = L.ckbytelist(b"\x07" * offered)
    if expected is MemoryError:
        with pytest.raises(MemoryError):
            byte_call(ll, fake_lib, name, out)
        assert bytes(out) == b"\x07" * offered
    else:
        assert byte_call(ll, fake_lib, name, out) == 0
        assert bytes(out) == expected


# Provider-sized outputs: (claim in the query, claim in the fetch) -> list.
PROVIDER_CASES = [
    (None, 17, lambda spare: (OUTPUT + bytes(spare))[:17] if spare else OUTPUT),
    (None, ULONG_MAX, lambda spare: OUTPUT + bytes(spare)),
    (None, 1 << 40, lambda spare: OUTPUT + bytes(spare)),
    (ULONG_MAX, None, MemoryError),
    (ULONG_MAX - 1, None, MemoryError),
]


@pytest.mark.parametrize("query, fetch, expected", PROVIDER_CASES)
@pytest.mark.parametrize("name", PROVIDER_SIZED)
def test_provider_sized_output(ll, fake_lib, fake, name, query, fetch, expected):
    fake.set_output(name, OUTPUT)
    if query is not None:
        fake.set_claimed_len(name, query, call=1)
    if fetch is not None:
        fake.set_claimed_len(name, fetch, call=2)
    out = L.ckbytelist(b"abc")
    if expected is MemoryError:
        with pytest.raises(MemoryError):
            byte_call(ll, fake_lib, name, out)
        assert bytes(out) == b"abc"
        return
    assert byte_call(ll, fake_lib, name, out) == 0
    spare = 1 if name.endswith("Final") else 0
    assert bytes(out) == expected(spare)


@pytest.mark.parametrize("name", CALLER_SIZED + PROVIDER_SIZED + ["C_GenerateRandom"])
@pytest.mark.parametrize("claim", [0, 5, ULONG_MAX])
def test_failure_with_any_claim_leaves_the_list(ll, fake_lib, fake, name, claim):
    """A failing call that still writes a length changes nothing."""
    fake.set_output(name, OUTPUT)
    fake.set_rv(name, L.CKR_DEVICE_ERROR)
    fake.write_on_error(name)
    if name != "C_GenerateRandom":
        fake.set_claimed_len(name, claim)
    out = L.ckbytelist(b"keep")
    if name == "C_GenerateRandom":
        rv = ll.CPKCS11Lib_C_GenerateRandom(fake_lib, L.CK_SESSION_HANDLE(), out)
    else:
        rv = byte_call(ll, fake_lib, name, out)
    assert rv == L.CKR_DEVICE_ERROR
    assert bytes(out) == b"keep"


# Counts of CK_ULONG lists beyond the buffer offered.
@pytest.mark.parametrize("name, claim, expected", [
    ("C_GetSlotList", 1 << 20, [7, 8]),
    ("C_GetMechanismList", 1 << 40, [7, 8] + [0] * 1022),
    ("C_FindObjects", 1 << 40, [7, 8, 0, 0]),
    ("C_FindObjects", ULONG_MAX - 1, [7, 8, 0, 0]),
])
def test_counts_beyond_the_buffer(ll, fake_lib, fake, name, claim, expected):
    fake.set_ulongs(name, [7, 8])
    lst = L.ckulonglist(4)
    s = L.CK_SESSION_HANDLE()
    if name == "C_GetSlotList":
        fake.set_claimed_len(name, claim, call=2)
        rv = ll.CPKCS11Lib_C_GetSlotList(fake_lib, 0, lst)
    elif name == "C_GetMechanismList":
        fake.set_claimed_len(name, claim)
        rv = ll.CPKCS11Lib_C_GetMechanismList(fake_lib, 0, lst)
    else:
        fake.set_claimed_len(name, claim)
        rv = ll.CPKCS11Lib_C_FindObjects(fake_lib, s, lst)
    assert rv == 0
    assert list(lst) == expected


@pytest.mark.parametrize("offered, claim, expected", [
    (b"\x00" * 4, ULONG_MAX - 1, MemoryError),        # no vector can hold it
    (b"", ULONG_MAX, b""),                              # unavailable after a length query
    (b"\x00" * 8, 8, b"\x05\x06\x07\x08\x00\x00\x00\x00"),  # claims what it did not write
])
def test_attribute_lengths(ll, fake_lib, fake, offered, claim, expected):
    fake.set_attribute(L.CKA_VALUE, b"\x05\x06\x07\x08")
    fake.set_attribute_claimed_len(L.CKA_VALUE, claim)
    attr = L.CK_ATTRIBUTE_SMART()
    attr.SetBin(L.CKA_VALUE, offered)
    lst = L.ckattrlist([attr])
    s, o = L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE()
    if expected is MemoryError:
        with pytest.raises(MemoryError):
            ll.CPKCS11Lib_C_GetAttributeValue(fake_lib, s, o, lst)
        assert bytes(lst[0].GetBin()) == offered
    else:
        ll.CPKCS11Lib_C_GetAttributeValue(fake_lib, s, o, lst)
        assert bytes(lst[0].GetBin()) == expected


# Handles: the holder gets what the provider left, written or not, on
# success and on failure alike; the module never reads beyond the holder.
HANDLE_CALLS = {
    "C_OpenSession": lambda ll, lib, h: ll.CPKCS11Lib_C_OpenSession(lib, 1, L.CKF_SERIAL_SESSION, h[0]),
    "C_CreateObject": lambda ll, lib, h: ll.CPKCS11Lib_C_CreateObject(lib, L.CK_SESSION_HANDLE(), [], h[0]),
    "C_GenerateKey": lambda ll, lib, h: ll.CPKCS11Lib_C_GenerateKey(lib, L.CK_SESSION_HANDLE(), L.CK_MECHANISM(),
                                                                    [], h[0]),
    "C_GenerateKeyPair": lambda ll, lib, h: ll.CPKCS11Lib_C_GenerateKeyPair(
        lib, L.CK_SESSION_HANDLE(), L.CK_MECHANISM(), [], [], h[0], h[1]),
    "C_UnwrapKey": lambda ll, lib, h: ll.CPKCS11Lib_C_UnwrapKey(
        lib, L.CK_SESSION_HANDLE(), L.CK_MECHANISM(), L.CK_OBJECT_HANDLE(), b"w", [], h[0]),
    "C_DeriveKey": lambda ll, lib, h: ll.CPKCS11Lib_C_DeriveKey(
        lib, L.CK_SESSION_HANDLE(), L.CK_MECHANISM(), L.CK_OBJECT_HANDLE(), [], h[0]),
}


@pytest.mark.parametrize("rv, write", [(0, True), (L.CKR_DEVICE_ERROR, False), (L.CKR_DEVICE_ERROR, True)])
@pytest.mark.parametrize("name", sorted(HANDLE_CALLS))
def test_handles_written_or_not(ll, fake_lib, fake, name, rv, write):
    holder = L.CK_SESSION_HANDLE if name == "C_OpenSession" else L.CK_OBJECT_HANDLE
    handles = [holder(), holder()]
    for h in handles:
        h.assign(0x5A5A)
    fake.set_out_ulong(name, ULONG_MAX, 0)
    if name == "C_GenerateKeyPair":
        fake.set_out_ulong(name, 0x1234, 1)
    if rv:
        fake.set_rv(name, rv)
        fake.write_on_error(name, write)
    assert HANDLE_CALLS[name](ll, fake_lib, handles) == rv
    written = write or rv == 0
    assert handles[0].value() == (ULONG_MAX if written else 0x5A5A)
    if name == "C_GenerateKeyPair":
        assert handles[1].value() == (0x1234 if written else 0x5A5A)


# --- outputs the package allocates: only what the provider wrote -----------------------
#
# A provider that reports 32 bytes and writes 16: the other 16 are zeros,
# never the allocator's leftovers (another object's or another call's bytes;
# under AddressSanitizer its fill byte). The plain class's lists, the
# concurrent class's copies of them (taken from a pool of buffers that held
# earlier outputs) and the helpers' bytes objects alike.

SHORT = b"\x5a" * 16
LIB_CLASSES = ["CPKCS11Lib", "ConcurrentCPKCS11Lib"]


@pytest.fixture(params=LIB_CLASSES)
def short_writer(request, fake):
    cls = getattr(L, request.param, None)
    if cls is None:
        pytest.skip("this build has no %s" % request.param)
    lib = cls()
    assert lib.Load(fake.path) == L.CKR_OK
    fake.reset()
    yield lib
    lib.Unload()


def spill(size):
    """A freed bytes object of `size` bytes of 0xEE, where the allocator
    would hand out the next object of that size."""
    junk = bytes([0xEE]) * size
    del junk


def earlier_outputs(lib, fake, name, args):
    """Calls that leave outputs in freed memory and in the concurrent
    class's pool of buffers: 64 bytes of 0xEE, a hundred times."""
    fake.set_output(name, b"\xee" * 64)
    for _ in range(100):
        out = L.ckbytelist(64)
        assert getattr(lib, name)(*args, out) == L.CKR_OK and bytes(out) == b"\xee" * 64
    fake.set_output(name, SHORT)


@pytest.mark.parametrize("name", ["C_Sign", "C_Digest", "C_Encrypt", "C_SignFinal"])
def test_caller_sized_outputs_that_the_provider_wrote_half_of(fake, short_writer, name):
    from pkcs11_lowlevel import helpers

    lib = short_writer
    session = L.CK_SESSION_HANDLE()
    args = (session,) if name.endswith("Final") else (session, b"data")
    earlier_outputs(lib, fake, name, args)
    fake.set_claimed_len(name, 32)
    for round in range(50):
        out = L.ckbytelist()
        assert getattr(lib, name)(*args, out) == L.CKR_OK and len(out) == 32
        assert getattr(lib, name)(*args, out) == L.CKR_OK
        assert bytes(out) == SHORT + bytes(16), round
        for caller_sized in (helpers.caller_sized, helpers.python.caller_sized):
            spill(32)
            assert caller_sized(getattr(lib, name), *args) == SHORT + bytes(16), (round, caller_sized)


@pytest.mark.parametrize("name", ["C_EncryptUpdate", "C_DecryptFinal"])
def test_provider_sized_outputs_that_the_provider_wrote_half_of(fake, short_writer, name):
    from pkcs11_lowlevel import helpers

    lib = short_writer
    session = L.CK_SESSION_HANDLE()
    args = (session,) if name.endswith("Final") else (session, b"data")
    fake.set_output(name, SHORT)
    fake.set_claimed_len(name, 32)
    for round in range(50):
        for provider_sized in (helpers.provider_sized, helpers.python.provider_sized):
            spill(32 + name.endswith("Final"))
            assert provider_sized(getattr(lib, name), *args) == SHORT + bytes(16), (round, provider_sized)


def test_random_bytes_the_provider_did_not_write(fake, short_writer):
    from pkcs11_lowlevel import helpers

    lib = short_writer
    fake.set_output("C_GenerateRandom", b"")      # fills nothing of the buffer
    for round in range(50):
        for random_bytes in (helpers.random_bytes, helpers.python.random_bytes):
            spill(48)
            assert random_bytes(lib, L.CK_SESSION_HANDLE(), 48) == bytes(48), (round, random_bytes)


@pytest.mark.parametrize("name", ["C_EncryptUpdate", "C_DecryptFinal"])
def test_a_reused_list_keeps_nothing_of_the_earlier_part(fake, short_writer, name):
    """The provider-sized methods size the caller's list themselves: where
    the provider reports more than it wrote, zeros, not the earlier call's
    bytes still in the list."""
    lib = short_writer
    session = L.CK_SESSION_HANDLE()
    args = (session,) if name.endswith("Final") else (session, b"data")
    out = L.ckbytelist()
    fake.set_output(name, b"\xee" * 32)
    assert getattr(lib, name)(*args, out) == L.CKR_OK and bytes(out) == b"\xee" * 32
    fake.set_output(name, SHORT)
    fake.set_claimed_len(name, 32)
    assert getattr(lib, name)(*args, out) == L.CKR_OK
    assert bytes(out) == SHORT + bytes(16)
