"""The fake provider's 3.0 and 3.2 side, checked through ctypes alone (no
module method reaches it yet): the interfaces it offers and how
C_GetInterface picks one, the 36 entries after the 2.40 ones, what the
message functions write through their parameter records, the build
without the interface symbols, and the 2.x list that claims 3.2 and ends
where readable memory does."""
import ctypes
import os
import signal
import subprocess
import textwrap

import pytest

from fake import INTERFACES, VENDOR_INTERFACE
from support import interfaces as I
from pkcs11_lowlevel.providers import MULTIARCH
from support.processes import provider_library, run_python, without_sanitizer

FORK_SAFE = I.CKF_INTERFACE_FORK_SAFE
FORCED = 0x8000_1234


@pytest.fixture
def provider(fake):
    return I.Library(fake.path)


def newest(fake, provider):
    """The 3.2 list, the fake's log and counters cleared after fetching it."""
    functions = provider.get_interface(version=(3, 2))[1].functions()
    fake.reset()
    return functions


def symbol(library, name):
    return ctypes.cast(getattr(library.dll, name), ctypes.c_void_p).value


@pytest.mark.parametrize("offered", [INTERFACES, ("2.40",), ("3.0",), ("3.0", "3.2"), ("vendor", "2.40"), ()])
def test_interface_list_offers_what_is_set(fake, provider, offered):
    fake.set_interfaces(*offered)
    rv, found = provider.get_interface_list()
    assert rv == I.CKR_OK
    expected = {"3.2": (b"PKCS 11", (3, 2), 0), "3.0": (b"PKCS 11", (3, 0), FORK_SAFE),
                "2.40": (b"PKCS 11", (2, 40), FORK_SAFE), "vendor": (VENDOR_INTERFACE, (1, 0), 0)}
    assert [(i.name, i.version, i.flags) for i in found] == [expected[k] for k in offered]
    # Every list holds the provider's own functions, as many as its version has.
    for interface in found:
        if interface.name != b"PKCS 11":
            continue
        functions = interface.functions()
        assert len(functions.names) == {(3, 2): 104, (3, 0): 92, (2, 40): 68}[interface.version]
        assert all(ctypes.cast(getattr(functions, n), ctypes.c_void_p).value == symbol(provider, n)
                   for n in functions.names)


def test_interface_list_length_conventions(fake, provider):
    f = provider.dll.C_GetInterfaceList
    f.argtypes, f.restype = [ctypes.c_void_p, ctypes.POINTER(I.CK_ULONG)], I.CK_ULONG
    records = (I.CK_INTERFACE * 4)()
    count = I.CK_ULONG(3)
    assert f(records, ctypes.byref(count)) == I.CKR_BUFFER_TOO_SMALL and count.value == 4
    assert not any(r.pInterfaceName for r in records)
    fake.set_claimed_len("C_GetInterfaceList", 9)
    count.value = 0
    assert f(None, ctypes.byref(count)) == I.CKR_OK and count.value == 9
    assert fake.log()[-1] == "C_GetInterfaceList pInterfacesList=null *pulCount=0x0"


@pytest.mark.parametrize("offered, name, version, flags, expected", [
    (INTERFACES, b"PKCS 11", None, 0, (3, 2)),
    (INTERFACES, None, None, 0, (3, 2)),
    (INTERFACES, b"PKCS 11", (3, 0), 0, (3, 0)),
    (INTERFACES, b"PKCS 11", (2, 40), 0, (2, 40)),
    (INTERFACES, b"PKCS 11", (3, 1), 0, I.CKR_ARGUMENTS_BAD),
    (INTERFACES, b"PKCS 11", None, FORK_SAFE, (3, 0)),
    (INTERFACES, b"PKCS 11", (3, 2), FORK_SAFE, I.CKR_ARGUMENTS_BAD),
    (INTERFACES, VENDOR_INTERFACE, None, 0, (1, 0)),
    (INTERFACES, b"PKCS 1", None, 0, I.CKR_ARGUMENTS_BAD),
    (("2.40", "3.0"), b"PKCS 11", None, 0, (2, 40)),
    (("vendor", "3.0"), None, None, 0, (1, 0)),
    (("3.0",), b"PKCS 11", (3, 2), 0, I.CKR_ARGUMENTS_BAD),
    ((), None, None, 0, I.CKR_ARGUMENTS_BAD),
])
def test_get_interface_matches_name_version_and_flags(fake, provider, offered, name, version, flags, expected):
    fake.set_interfaces(*offered)
    rv, interface = provider.get_interface(name, version, flags)
    if isinstance(expected, tuple):
        assert rv == I.CKR_OK and interface.version == expected
        assert interface.name == (VENDOR_INTERFACE if expected == (1, 0) else b"PKCS 11")
    else:
        assert rv == expected and interface is None
    line = fake.log()[-1]
    assert line.startswith("C_GetInterface pInterfaceName=%s" % ("ptr" if name else "null"))
    assert line.endswith("%s ppInterface=ptr flags=0x%x"
                         % ("pVersion=%d.%d" % version if version else "pVersion=null", flags))
    if name:
        assert fake.last_input("C_GetInterface.pInterfaceName") == name


def test_get_interface_steered_answers(fake, provider):
    fake.null_interface_list("3.2")
    rv, interface = provider.get_interface()
    assert rv == I.CKR_OK and interface.address is None
    fake.null_interface()
    assert provider.get_interface() == (I.CKR_OK, None)
    fake.set_rv("C_GetInterface", I.CKR_FUNCTION_NOT_SUPPORTED)
    assert provider.get_interface() == (I.CKR_FUNCTION_NOT_SUPPORTED, None)
    fake.set_rv("C_GetInterfaceList", I.CKR_FUNCTION_NOT_SUPPORTED)
    assert provider.get_interface_list() == (I.CKR_FUNCTION_NOT_SUPPORTED, [])


def test_build_without_interface_symbols():
    library = I.Library(provider_library("fake_provider_no_interfaces"))
    assert not library.exports("C_GetInterface") and not library.exports("C_GetInterfaceList")
    functions = library.function_list()
    assert functions.version == (2, 40) and len(functions.names) == 68
    assert I.initialize(functions) == I.CKR_OK
    assert functions.C_Finalize(None) == I.CKR_OK


def generic_arguments(kinds):
    """Arguments that are valid for any entry: every pointer at zeroed
    memory larger than any record, every scalar 1."""
    keep = []
    args = []
    for kind in kinds:
        if kind == "u":
            args.append(1)
        else:
            keep.append(I.buffer(256))
            args.append(ctypes.addressof(keep[-1]))
    return args, keep


@pytest.mark.parametrize("name, kinds", I.ENTRIES_3_0 + I.ENTRIES_3_2)
def test_every_3x_entry_logs_and_answers_the_forced_code(fake, provider, name, kinds):
    functions = newest(fake, provider)
    args, keep = generic_arguments(kinds)
    fake.set_rv(name, FORCED)
    assert getattr(functions, name)(*args) == FORCED
    assert fake.call_count(name) == 1
    (line,) = fake.log()
    assert line.startswith(name + " ")
    fake.set_rv(name, I.CKR_OK)
    assert getattr(functions, name)(*args) in (I.CKR_OK, I.CKR_BUFFER_TOO_SMALL, I.CKR_ARGUMENTS_BAD)


@pytest.mark.parametrize("name", ["C_EncryptMessage", "C_GetInterface", "C_EncapsulateKey", "C_Login"])
def test_null_entries_in_the_lists_that_have_them(fake, provider, name):
    fake.null_entry(name)
    lists = {k: provider.get_interface(version=v)[1].functions() for k, v in (("3.2", (3, 2)), ("3.0", (3, 0)))}
    lists["2.40"] = provider.function_list()
    # Null wherever the list has the entry; every other entry is there.
    for functions in lists.values():
        assert not functions.has(name)
        assert all(functions.has(n) for n in functions.names if n != name)
    assert [k for k, f in lists.items() if name in f.names] == \
        {"C_EncapsulateKey": ["3.2"], "C_Login": ["3.2", "3.0", "2.40"]}.get(name, ["3.2", "3.0"])


def test_byte_output_and_handle_of_encapsulation(fake, provider):
    functions = newest(fake, provider)
    fake.set_output("C_EncapsulateKey", b"ciphertext")
    fake.set_out_ulong("C_EncapsulateKey", 0x77)
    mechanism = I.CK_MECHANISM(0x17)
    size, key = I.CK_ULONG(0), I.CK_ULONG(0)
    call = lambda out: functions.C_EncapsulateKey(1, ctypes.byref(mechanism), 2, None, 0, out,
                                                  ctypes.byref(size), ctypes.byref(key))
    assert call(None) == I.CKR_OK and (size.value, key.value) == (10, 0)
    out = I.buffer(16)
    size.value = 9
    assert call(out) == I.CKR_BUFFER_TOO_SMALL and (size.value, key.value) == (10, 0)
    size.value = 16
    assert call(out) == I.CKR_OK and (bytes(out)[:size.value], key.value) == (b"ciphertext", 0x77)
    assert fake.log()[0] == ("C_EncapsulateKey hSession=0x1 pMechanism=ptr mechanism=0x17 pParameter=null "
                             "ulParameterLen=0x0 hPublicKey=0x2 pTemplate=null ulAttributeCount=0x0 "
                             "pCiphertext=null *pulCiphertextLen=0x0 phKey=ptr")


def test_async_complete_writes_its_record(fake, provider):
    functions = newest(fake, provider)
    fake.set_output("C_AsyncComplete", b"result")
    result = I.CK_ASYNC_DATA(ulVersion=1)
    name = ctypes.create_string_buffer(b"C_GenerateKeyPair")
    assert functions.C_AsyncComplete(1, name, ctypes.byref(result)) == I.CKR_OK and result.ulValue == 6
    value = I.buffer(6)
    result.pValue = ctypes.cast(value, I.CK_BYTE_P)
    assert functions.C_AsyncComplete(1, name, ctypes.byref(result)) == I.CKR_OK
    assert (bytes(value), result.hObject, result.hAdditionalObject) == (b"result", 0x1b, 0x1c)
    assert fake.last_input("C_AsyncComplete.pFunctionName") == b"C_GenerateKeyPair"


SENTINEL = 0x55


def guarded(size):
    """A buffer of `size` bytes followed by four sentinel bytes."""
    buf = I.buffer(bytes(size) + bytes([SENTINEL] * 4))
    return buf, ctypes.cast(buf, I.CK_BYTE_P)


def gcm(iv_len, fixed_bits, generator, tag_bits=96):
    iv, p_iv = guarded(iv_len)
    ctypes.memmove(iv, b"\xff" * iv_len, iv_len)
    tag, p_tag = guarded((tag_bits + 7) // 8)
    record = I.CK_GCM_MESSAGE_PARAMS(p_iv, iv_len, fixed_bits, generator, p_tag, tag_bits)
    return record, iv, tag


def ccm(iv_len, fixed_bits, generator, tag_bits=96):
    nonce, p_nonce = guarded(iv_len)
    ctypes.memmove(nonce, b"\xff" * iv_len, iv_len)
    mac, p_mac = guarded(tag_bits // 8)
    record = I.CK_CCM_MESSAGE_PARAMS(5, p_nonce, iv_len, fixed_bits, generator, p_mac, tag_bits // 8)
    return record, nonce, mac


def chacha(iv_len, fixed_bits, generator, tag_bits=128):
    nonce, p_nonce = guarded(iv_len)
    ctypes.memmove(nonce, b"\xff" * iv_len, iv_len)
    tag, p_tag = guarded(16)
    return I.CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS(p_nonce, iv_len, p_tag), nonce, tag


# (mechanism, record maker, IV length, fixed bits, generator, IV written, tag length)
WRITE_BACK = [
    (I.CKM_AES_GCM, gcm, 12, 0, I.CKG_GENERATE_RANDOM, bytes(range(0xa0, 0xac)), 12),
    (I.CKM_AES_GCM, gcm, 12, 36, I.CKG_GENERATE_COUNTER, b"\xff" * 4 + b"\xf4" + bytes(range(0xa5, 0xac)), 12),
    (I.CKM_AES_GCM, gcm, 12, 96, I.CKG_GENERATE, b"\xff" * 12, 12),
    (I.CKM_AES_GCM, gcm, 12, 0, I.CKG_NO_GENERATE, b"\xff" * 12, 12),
    (I.CKM_AES_CCM, ccm, 7, 8, I.CKG_GENERATE_COUNTER, b"\xff" + bytes(range(0xa1, 0xa7)), 12),
    (I.CKM_CHACHA20_POLY1305, chacha, 12, 0, None, b"\xff" * 12, 16),
]


@pytest.mark.parametrize("mechanism, make, iv_len, fixed_bits, generator, iv_written, tag_len", WRITE_BACK)
def test_encrypt_message_writes_iv_and_tag_through_the_record(fake, provider, mechanism, make, iv_len,
                                                              fixed_bits, generator, iv_written, tag_len):
    functions = newest(fake, provider)
    fake.set_output("C_EncryptMessage", b"ciphertext")
    assert functions.C_MessageEncryptInit(1, ctypes.byref(I.CK_MECHANISM(mechanism)), 2) == I.CKR_OK
    record, iv, tag = make(iv_len, fixed_bits, generator)
    before = bytes(iv), bytes(tag)
    # A length query and a short buffer write nothing through the record.
    size = I.CK_ULONG(0)
    out = I.buffer(16)
    assert functions.C_EncryptMessage(1, ctypes.byref(record), ctypes.sizeof(record), None, 0, None, 0, None,
                                      ctypes.byref(size)) == I.CKR_OK
    size.value = 3
    assert functions.C_EncryptMessage(1, ctypes.byref(record), ctypes.sizeof(record), None, 0, None, 0, out,
                                      ctypes.byref(size)) == I.CKR_BUFFER_TOO_SMALL
    assert (bytes(iv), bytes(tag)) == before
    size.value = 16
    assert functions.C_EncryptMessage(1, ctypes.byref(record), ctypes.sizeof(record), None, 0, None, 0, out,
                                      ctypes.byref(size)) == I.CKR_OK
    assert bytes(iv) == iv_written + bytes([SENTINEL] * 4)
    assert bytes(tag) == bytes(range(0x70, 0x70 + tag_len)) + bytes([SENTINEL] * 4)
    # What the caller gave in the IV is kept, as PKCS#11 names its members.
    assert fake.last_input("C_EncryptMessage.pParameter.%s" % ("pIv" if make is gcm else "pNonce")) == \
        b"\xff" * iv_len


def test_message_parts_iv_at_begin_tag_at_the_end_and_decrypt_reads_the_tag(fake, provider):
    functions = newest(fake, provider)
    fake.set_message_output("iv", b"\x01\x02")
    fake.set_message_output("tag", b"\x09")
    gcm_init = ctypes.byref(I.CK_MECHANISM(I.CKM_AES_GCM))
    assert functions.C_MessageEncryptInit(1, gcm_init, 2) == I.CKR_OK
    record, iv, tag = gcm(12, 0, I.CKG_GENERATE_RANDOM, tag_bits=128)
    ref, n = ctypes.byref(record), ctypes.sizeof(record)
    assert functions.C_EncryptMessageBegin(1, ref, n, None, 0) == I.CKR_OK
    assert bytes(iv)[:12] == b"\x01\x02" * 6 and bytes(tag)[:16] == bytes(16)
    out, size = I.buffer(16), I.CK_ULONG(16)
    assert functions.C_EncryptMessageNext(1, ref, n, None, 0, out, ctypes.byref(size), 0) == I.CKR_OK
    assert bytes(tag)[:16] == bytes(16)
    size.value = 16
    assert functions.C_EncryptMessageNext(1, ref, n, None, 0, out, ctypes.byref(size),
                                          I.CKF_END_OF_MESSAGE) == I.CKR_OK
    assert bytes(tag)[:16] == b"\x09" * 16 and bytes(tag)[16:] == bytes([SENTINEL] * 4)
    # Decrypting, the tag is read (and kept), never written.
    assert functions.C_MessageDecryptInit(1, gcm_init, 2) == I.CKR_OK
    record, iv, tag = gcm(12, 0, I.CKG_NO_GENERATE, tag_bits=128)
    ctypes.memmove(tag, b"T" * 16, 16)
    rv, plain = I.decrypt_message(functions, 1, record, b"0123456789abcdef")
    assert rv == I.CKR_OK and bytes(tag) == b"T" * 16 + bytes([SENTINEL] * 4)
    assert fake.last_input("C_DecryptMessage.pParameter.pTag") == b"T" * 16
    assert "ivGenerator=0x0 pTag=ptr pTag[]=" + "54" * 16 + " ulTagBits=0x80" in fake.log()[-1]


def test_fixed_bits_beyond_the_iv_are_bad_arguments(fake, provider):
    functions = newest(fake, provider)
    assert functions.C_MessageEncryptInit(1, ctypes.byref(I.CK_MECHANISM(I.CKM_AES_GCM)), 2) == I.CKR_OK
    record, iv, tag = gcm(12, 97, I.CKG_GENERATE_COUNTER)
    assert I.encrypt_message(functions, 1, record, b"x")[0] == I.CKR_ARGUMENTS_BAD
    assert bytes(iv)[:12] == b"\xff" * 12


GUARDED_CHILD = textwrap.dedent("""
    import ctypes
    from fake import FakeProvider
    from support import interfaces as I
    fake = FakeProvider(%r)
    fake.guarded_function_list()
    fake.function_list_version(3, 2)
    functions = I.Library(fake.path).function_list()
    # The 68 entries it has work.
    assert functions.version == (3, 2) and len(functions.names) == 68
    assert I.initialize(functions) == I.CKR_OK and functions.C_Finalize(None) == I.CKR_OK
    pointer = ctypes.c_void_p()
    fake._lib.C_GetFunctionList(ctypes.byref(pointer))
    last = pointer.value + ctypes.sizeof(ctypes.c_void_p) * 68
    assert ctypes.c_void_p.from_address(last).value
    print("68 entries read", flush=True)
    # The 69th is past the end: this faults.
    ctypes.c_void_p.from_address(last + ctypes.sizeof(ctypes.c_void_p)).value
    print("read past the end", flush=True)
""")


@pytest.mark.fresh_interpreter
def test_a_list_claiming_3_2_faults_one_entry_past_its_end(fake):
    env = {}
    if os.environ.get("ASAN_OPTIONS"):
        # The fault is the point: the process dies of it, with no report.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":handle_segv=0"
    result = run_python(GUARDED_CHILD % fake.path, env=env, timeout=120)
    assert result.returncode == -signal.SIGSEGV, result.stdout + result.stderr
    assert result.stdout == "68 entries read\n"


OPENSC = "/usr/lib/%s/opensc-pkcs11.so" % MULTIARCH


@pytest.mark.parametrize("provider_path, version, entries", [
    (OPENSC, "3.0", 24),
    ("fake_provider", "3.0", 24),
    ("fake_provider", "3.2", 36),
])
def test_interface_lists_match_the_exported_symbols(provider_path, version, entries):
    """Our CK_FUNCTION_LIST_3_0 and _3_2, read by layout_check, find each
    function where a provider exporting all of them by name has it: OpenSC's
    module for 3.0, the fake for both."""
    if provider_path == OPENSC and not os.path.exists(OPENSC):
        pytest.fail("%s is missing (Debian package opensc-pkcs11)" % OPENSC)
    path = provider_library(provider_path) if provider_path == "fake_provider" else provider_path
    checker = provider_library("fake_provider").replace("libfake_provider.so", "layout_check")
    result = subprocess.run([checker, path, version], capture_output=True, text=True, timeout=120,
                            env=without_sanitizer())
    assert "%d entries of %s match" % (entries, version) in result.stdout, result.stdout + result.stderr
    assert "interface list entry" not in result.stdout
    if provider_path == "fake_provider":
        assert result.returncode == 0, result.stdout + result.stderr
