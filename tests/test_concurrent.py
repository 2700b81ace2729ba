"""ConcurrentCPKCS11Lib: provider calls that let other threads run, on the
slow test provider (tests/providers/slow_provider.c: a delay in every call
between reading its inputs and writing its outputs, calls in flight counted,
inputs read again after the delay) and on SoftHSM2.

Arguments changed or deleted from another thread during a slow call never
reach the provider (it reads its inputs again after the delay and counts any
change; under the sanitizer build a read of freed memory is reported), and
the output objects get the whole result once the call returns."""
import threading
import time

import pytest

from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
from pkcs11_lowlevel.helpers import mechanism
from support.processes import run_python
from support.threads import in_threads

from slow import during, open_session, signature, template

pytestmark = pytest.mark.threads

CKR_NOT_INIT = L.CKR_CRYPTOKI_NOT_INITIALIZED


@pytest.fixture
def clib(slow):
    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(slow.path) == L.CKR_OK
    yield lib
    slow.reset()
    lib.Unload()


def test_is_a_cpkcs11lib_with_the_same_methods():
    lib = L.ConcurrentCPKCS11Lib()
    assert isinstance(lib, L.CPKCS11Lib)
    methods = {n for n in dir(L.CPKCS11Lib) if n.startswith("C_")} | {"Load", "Unload", "LoadWithReserved",
                                                                     "UseInterface", "InterfaceInUse"}
    assert len(methods) == 108                 # 54 core methods, 49 added ones (34 of 3.x beside the interface
                                               # pair), the five of loading and interfaces
    for name in methods:
        assert getattr(L.ConcurrentCPKCS11Lib, name) is not getattr(L.CPKCS11Lib, name), name
        assert getattr(L.ConcurrentCPKCS11Lib, name).__doc__ == getattr(L.CPKCS11Lib, name).__doc__
    other = L.CPKCS11Lib()
    other.Duplicate(lib)                      # passed wherever a library object goes
    assert lib.C_Finalize() == other.C_Finalize() == CKR_NOT_INIT


@pytest.mark.parametrize("threads", [1, 4, 8])
def test_n_threads_reach_n_calls_in_flight(slow, clib, threads):
    sessions = [open_session(clib) for _ in range(threads)]
    slow.gate(threads)                        # each call waits for the others to come in

    def sign(n):
        out = L.ckbytelist(32)
        assert clib.C_Sign(sessions[n], b"data %d" % n, out) == L.CKR_OK
        assert bytes(out) == signature(b"data %d" % n)

    in_threads(threads, sign)
    assert slow.max_in_flight == threads


def test_the_plain_class_keeps_the_lock(slow):
    lib = L.CPKCS11Lib()
    assert lib.Load(slow.path) == L.CKR_OK
    try:
        sessions = [open_session(lib) for _ in range(3)]
        slow.reset(delay_ms=50)
        in_threads(3, lambda n: lib.C_Sign(sessions[n], b"x", L.ckbytelist(32)))
        assert slow.max_in_flight == 1
    finally:
        lib.Unload()


def test_another_thread_runs_during_a_slow_call(slow, clib):
    session = open_session(clib)
    slow.gate(2)                              # held until this thread has run during it
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            if slow.in_flight:
                ticks.append(slow.in_flight)
                if len(ticks) == 100:
                    slow.gate(0)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        info = L.CK_SESSION_INFO()
        assert clib.C_GetSessionInfo(session, info) == L.CKR_OK
    finally:
        stop.set()
        counter.join()
    assert info.slotID == 1 and info.ulDeviceError == session.value()
    assert len(ticks) >= 100 and set(ticks) == {1}


BYTE_MEDDLING = {
    "grow": lambda lst: [lst.append(i) for i in range(200)],
    "shrink": lambda lst: lst.clear(),
    "refill": lambda lst: [lst.__setitem__(i, 0xEE) for i in range(len(lst))],
    "delete": lambda lst: ll.delete_ckbytelist(lst),
}


@pytest.mark.parametrize("how", sorted(BYTE_MEDDLING))
def test_byte_input_and_output_changed_during_the_call(slow, clib, how):
    session = open_session(clib)
    data = L.ckbytelist(b"input bytes")
    out = L.ckbytelist(32)
    rv = during(slow, 150, lambda: clib.C_Sign(session, data, out),
                lambda: (BYTE_MEDDLING[how](data), BYTE_MEDDLING[how](out)))
    assert rv == L.CKR_OK
    if how == "delete":
        with pytest.raises(TypeError):
            len(out)
    else:
        assert bytes(out) == signature(b"input bytes")     # the whole result


def test_a_bytearray_input_cannot_be_resized_during_the_call(slow, clib):
    session = open_session(clib)
    data = bytearray(b"pinned input")
    failures = []

    def resize():
        try:
            data.extend(b"more")
        except BufferError as e:
            failures.append(e)

    out = L.ckbytelist(32)
    assert during(slow, 150, lambda: clib.C_Sign(session, data, out), resize) == L.CKR_OK
    assert failures and bytes(out) == signature(b"pinned input")
    data.extend(b"more")                      # released once the call returned


def gcm(iv, aad):
    params = L.CK_GCM_PARAMS()
    params.pIv, params.ulIvLen = iv, len(iv)
    params.pAAD, params.ulAADLen = aad, len(aad)
    params.ulTagBits = 128
    mech = L.CK_MECHANISM()
    mech.mechanism = L.CKM_AES_GCM
    mech.pParameter, mech.ulParameterLen = params, L.CK_GCM_PARAMS_LENGTH
    return mech, params


MECHANISM_MEDDLING = {
    "grow the iv": lambda mech, params, iv, aad: [iv.append(i) for i in range(100)],
    "delete the aad": lambda mech, params, iv, aad: ll.delete_ckbytelist(aad),
    "reset the parameter": lambda mech, params, iv, aad: setattr(params, "ulTagBits", 0),
    "delete the parameter": lambda mech, params, iv, aad: ll.delete_CK_GCM_PARAMS(params),
    "delete the mechanism": lambda mech, params, iv, aad: ll.delete_CK_MECHANISM(mech),
}


@pytest.mark.parametrize("how", sorted(MECHANISM_MEDDLING))
def test_mechanism_and_parameters_changed_during_the_call(slow, clib, how):
    session = open_session(clib)
    iv, aad = L.ckbytelist(bytes(12)), L.ckbytelist(b"header")
    mech, params = gcm(iv, aad)
    key = L.CK_OBJECT_HANDLE()
    rv = during(slow, 150, lambda: clib.C_EncryptInit(session, mech, key),
                lambda: MECHANISM_MEDDLING[how](mech, params, iv, aad))
    assert rv == L.CKR_OK


TEMPLATE_MEDDLING = {
    "append": lambda t, holder: t.append(L.CK_ATTRIBUTE_SMART()),
    "clear": lambda t, holder: t.clear(),
    "delete": lambda t, holder: ll.delete_ckattrlist(t),
    "refill an element": lambda t, holder: t[0].SetBin(L.CKA_ID, bytes(300)),
    "delete the holder": lambda t, holder: ll.delete_CK_OBJECT_HANDLE(holder),
}


@pytest.mark.parametrize("how", sorted(TEMPLATE_MEDDLING))
def test_templates_and_holders_changed_during_the_call(slow, clib, how):
    session = open_session(clib)
    public, private = template(L.CKA_MODULUS_BITS, L.CKA_LABEL), template(L.CKA_SIGN)
    hpub, hpriv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    rv = during(slow, 150, lambda: clib.C_GenerateKeyPair(session, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
                                                          public, private, hpub, hpriv),
                lambda: (TEMPLATE_MEDDLING[how](public, hpub), TEMPLATE_MEDDLING[how](private, hpriv)))
    assert rv == L.CKR_OK
    if how == "delete the holder":
        with pytest.raises(TypeError):
            hpub.value()
    else:
        assert (hpub.value(), hpriv.value()) == (100, 101)


def test_attribute_read_into_a_list_changed_during_the_call(slow, clib):
    session = open_session(clib)
    read = L.ckattrlist([L.CK_ATTRIBUTE_SMART(), L.CK_ATTRIBUTE_SMART()])
    read[0].SetType(L.CKA_VALUE)
    read[1].SetType(L.CKA_LABEL)
    assert clib.C_GetAttributeValue(session, L.CK_OBJECT_HANDLE(), read) == L.CKR_OK
    first = read[0]                           # a view: it keeps its place
    rv = during(slow, 150, lambda: clib.C_GetAttributeValue(session, L.CK_OBJECT_HANDLE(), read),
                lambda: read.append(L.CK_ATTRIBUTE_SMART()))
    assert rv == L.CKR_OK
    assert len(read) == 2                     # the whole result
    assert [bytes(a) for a in read] == [L.CKA_VALUE.to_bytes(8, "little"), L.CKA_LABEL.to_bytes(8, "little")]
    with pytest.raises(ValueError):
        first.GetType()                       # the list moved: the view says so


def test_unload_waits_for_the_calls_in_flight(slow, clib):
    sessions = [open_session(clib) for _ in range(4)]
    other = L.ConcurrentCPKCS11Lib()
    other.Duplicate(clib)                     # duplicates share the count
    slow.reset(delay_ms=20)
    codes = []
    started = threading.Barrier(5)

    def sign(n):
        started.wait()
        lib = other if n % 2 else clib
        while True:
            rv = lib.C_Sign(sessions[n], b"data", L.ckbytelist(32))
            codes.append(rv)
            if rv != L.CKR_OK:
                break

    workers = [threading.Thread(target=sign, args=(n,)) for n in range(4)]
    for w in workers:
        w.start()
    started.wait()
    while slow.in_flight == 0:
        time.sleep(0.001)
    assert L.CPKCS11Lib.Unload(clib) is True  # the plain method waits too
    assert slow.in_flight == 0                # nothing ran on into the closed library
    for w in workers:
        w.join(10)
    assert set(codes) == {L.CKR_OK, CKR_NOT_INIT}
    assert other.Unload() is False and other.C_GetInfo(L.CK_INFO()) == CKR_NOT_INIT


@pytest.mark.parametrize("end", ["C_Finalize", "Unload", "plain Unload"])
def test_wait_for_slot_event_is_woken_by_finalize(slow, clib, end):
    assert clib.C_WaitForSlotEvent(L.CKF_DONT_BLOCK, 0) == [L.CKR_NO_EVENT, 0]
    result = []
    waiter = threading.Thread(target=lambda: result.append(clib.C_WaitForSlotEvent(0, 5)))
    waiter.start()
    while slow.in_flight == 0:
        time.sleep(0.001)
    time.sleep(0.05)
    assert waiter.is_alive()
    if end == "C_Finalize":
        assert clib.C_Finalize() == L.CKR_OK
    elif end == "Unload":
        assert clib.Unload() is True
    else:
        assert L.CPKCS11Lib.Unload(clib) is True
    waiter.join(10)
    assert not waiter.is_alive()
    assert result == [[CKR_NOT_INIT, 0]]
    if end == "C_Finalize":                   # still loaded, no longer initialised
        assert clib.C_Initialize() == L.CKR_OK


def test_arguments_errors_are_the_plain_methods(clib):
    for call in (lambda lib: lib.C_Sign(L.CK_SESSION_HANDLE(), 5, L.ckbytelist()),
                 lambda lib: lib.C_Sign(L.CK_OBJECT_HANDLE(), b"x", L.ckbytelist()),
                 lambda lib: lib.C_GetSlotList(True),
                 lambda lib: lib.C_OpenSession(-1, 0, L.CK_SESSION_HANDLE()),
                 lambda lib: lib.C_InitToken(1, b"pin", "nul\0label"),
                 lambda lib: lib.Load(None),
                 lambda lib: lib.C_Login(None, 1, b"")):
        plain = L.CPKCS11Lib()
        outcomes = []
        for lib in (plain, clib):
            try:
                outcomes.append(call(lib))
            except Exception as e:
                outcomes.append((type(e), str(e)))
        assert outcomes[0] == outcomes[1]


def test_same_results_as_the_plain_methods_on_softhsm(softhsm):
    """One session's round of calls through each class: the same codes,
    lengths and outputs where they are deterministic."""
    slot = softhsm.token_slot()
    seen = []
    for cls in (L.CPKCS11Lib, L.ConcurrentCPKCS11Lib):
        lib = cls()
        got = [lib.Load(softhsm.path)]
        session = L.CK_SESSION_HANDLE()
        got.append(lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session))
        got.append(lib.C_Login(session, L.CKU_USER, softhsm.user_pin.encode()))
        digest = L.ckbytelist()
        got += [lib.C_DigestInit(session, mechanism(L.CKM_SHA256)), lib.C_Digest(session, b"abc", digest), len(digest),
                lib.C_Digest(session, memoryview(b"abc"), digest), bytes(digest)]
        got += [lib.C_Sign(session, b"no operation", L.ckbytelist(8)), lib.C_Logout(session), lib.C_Logout(session)]
        mechanisms = L.ckulonglist()
        got += [lib.C_GetMechanismList(slot, mechanisms), list(mechanisms)]
        got += [lib.C_CloseSession(session), lib.Unload(), lib.Unload(), lib.C_Finalize()]
        seen.append(got)
    assert seen[0] == seen[1]


FORK_CHILD = """
import os, sys
from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
from pkcs11_lowlevel.helpers import mechanism

lib = getattr(L, sys.argv[1])() if len(sys.argv) > 1 else L.ConcurrentCPKCS11Lib()
assert lib.Load(os.environ["PROVIDER"]) == 0
slots = L.ckulonglist()
assert lib.C_GetSlotList(True, slots) == 0
slot = [s for s in slots if (lambda i: (lib.C_GetTokenInfo(s, i), i)[1])(L.CK_TOKEN_INFO()).GetLabel().rstrip()
        == os.environ["LABEL"]][0]

def digest_in_session():
    session = L.CK_SESSION_HANDLE()
    rv = lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, session)
    if rv:
        return rv
    out = L.ckbytelist(32)
    rv = lib.C_DigestInit(session, mechanism(L.CKM_SHA256)) or lib.C_Digest(session, b"abc", out)
    lib.C_CloseSession(session)
    return rv or bytes(out).hex()[:8]

parent_session = L.CK_SESSION_HANDLE()
assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, parent_session) == 0
print("parent", digest_in_session(), flush=True)
MODE = os.environ["MODE"]
if MODE == "fork":
    pid = os.fork()
    if pid == 0:
        print("child", digest_in_session(), lib.Unload(), flush=True)
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
else:
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as pool:
        print("pool", sorted(set(pool.starmap(digest_in_session, [()] * 4))), flush=True)
info = L.CK_SESSION_INFO()
print("parent after", lib.C_GetSessionInfo(parent_session, info), digest_in_session(), flush=True)
"""


def run_fork_case(provider, mode):
    result = run_python(FORK_CHILD, env={"PROVIDER": provider.path, "LABEL": provider.label, "MODE": mode})
    assert result.returncode == 0, result.stderr
    return result.stdout.split("\n")


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("mode", ["fork", "multiprocessing"])
def test_fork_softhsm(softhsm, mode):
    lines = run_fork_case(softhsm, mode)
    expected = "ba7816bf"                      # SHA-256("abc")
    assert lines[0] == "parent " + expected
    assert lines[1] == ("child %s True" % expected if mode == "fork" else "pool ['%s']" % expected)
    assert lines[2] == "parent after 0 " + expected


@pytest.mark.fresh_interpreter
@pytest.mark.xdist_group("opencryptoki")
@pytest.mark.parametrize("mode", ["fork", "multiprocessing"])
def test_fork_opencryptoki(opencryptoki, mode):
    lines = run_fork_case(opencryptoki, mode)
    expected = "ba7816bf"
    assert lines[0] == "parent " + expected
    assert lines[1] == ("child %s True" % expected if mode == "fork" else "pool ['%s']" % expected)
    assert lines[2] == "parent after 0 " + expected


def test_caller_sized_outputs_keep_their_bytes_on_failure(clib):
    session = open_session(clib)
    short = L.ckbytelist(b"kept")                 # 4 bytes offered for 32
    assert clib.C_Sign(session, b"data", short) == L.CKR_BUFFER_TOO_SMALL
    assert bytes(short) == b"kept"
    query = L.ckbytelist()
    assert clib.C_Sign(session, b"data", query) == L.CKR_OK and bytes(query) == bytes(32)
    assert clib.C_Sign(session, b"data", query) == L.CKR_OK and bytes(query) == signature(b"data")
    random = L.ckbytelist(b"x" * 40)
    assert clib.C_GenerateRandom(session, random) == L.CKR_OK
    assert bytes(random) == bytes((i ^ 0xA5) & 0xFF for i in range(40))



@pytest.mark.parametrize("name", ["C_Sign", "C_SignRecover"])
def test_a_provider_reporting_more_than_it_wrote_hands_on_no_earlier_output(fake, name):
    """The bytes a caller-sized output offers are the caller's own, as the
    plain methods offer them: a provider that writes 2 bytes and reports 10
    leaves the caller's 8 others, never what an earlier call (here a
    decryption) left in a reused buffer."""
    session = L.CK_SESSION_HANDLE()
    session.assign(1)
    results = []
    for cls in (L.CPKCS11Lib, L.ConcurrentCPKCS11Lib):
        lib = cls()
        assert lib.Load(fake.path) == L.CKR_OK
        try:
            fake.reset()
            fake.set_output("C_Decrypt", b"SECRET PLAINTEXT")
            plaintext = L.ckbytelist(16)
            assert lib.C_Decrypt(session, b"c" * 16, plaintext) == L.CKR_OK
            fake.set_output(name, b"ab")
            fake.set_claimed_len(name, 10)
            out = L.ckbytelist(b"0123456789")
            assert getattr(lib, name)(session, b"data", out) == L.CKR_OK
            results.append(bytes(out))
        finally:
            lib.Unload()
    assert results == [b"ab23456789"] * 2

@pytest.mark.parametrize("how", ["delete", "keep"])
def test_record_output_deleted_during_the_call(slow, clib, how):
    session = open_session(clib)
    info = L.CK_SESSION_INFO()
    rv = during(slow, 150, lambda: clib.C_GetSessionInfo(session, info),
                lambda: ll.delete_CK_SESSION_INFO(info) if how == "delete" else None)
    assert rv == L.CKR_OK
    if how == "delete":
        with pytest.raises(TypeError):
            info.slotID
    else:
        assert (info.slotID, info.ulDeviceError) == (1, session.value())


def calls_of_each_kind(session):
    """(name, call) for methods the slow provider serves, covering every kind
    of argument the concurrent path copies or pins."""
    gcm_mech, _ = gcm(L.ckbytelist(bytes(12)), L.ckbytelist(b"aad"))
    return [
        ("C_GetInfo", lambda lib: lib.C_GetInfo(L.CK_INFO())),
        ("C_GetSlotList", lambda lib: lib.C_GetSlotList(True, L.ckulonglist())),
        ("C_GetTokenInfo", lambda lib: lib.C_GetTokenInfo(1, L.CK_TOKEN_INFO())),
        ("C_OpenSession", lambda lib: lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, L.CK_SESSION_HANDLE())),
        ("C_Login", lambda lib: lib.C_Login(session, L.CKU_USER, bytearray(b"pin"))),
        ("C_SignInit", lambda lib: lib.C_SignInit(session, gcm_mech, L.CK_OBJECT_HANDLE())),
        ("C_Digest", lambda lib: lib.C_Digest(session, memoryview(b"data"), L.ckbytelist(32))),
        ("C_Encrypt", lambda lib: lib.C_Encrypt(session, L.ckbytelist(b"data"), L.ckbytelist())),
        ("C_GenerateRandom", lambda lib: lib.C_GenerateRandom(session, L.ckbytelist(8))),
        ("C_CreateObject", lambda lib: lib.C_CreateObject(session, template(L.CKA_CLASS), L.CK_OBJECT_HANDLE())),
        ("C_GetAttributeValue", lambda lib: lib.C_GetAttributeValue(session, L.CK_OBJECT_HANDLE(),
                                                                    template(L.CKA_LABEL))),
        ("C_FindObjectsInit", lambda lib: lib.C_FindObjectsInit(session, template(L.CKA_CLASS))),
        ("C_FindObjects", lambda lib: lib.C_FindObjects(session, L.ckulonglist(5))),
    ]


def test_every_kind_of_call_overlaps_another(slow, clib):
    session = open_session(clib)
    for name, call in calls_of_each_kind(session):
        slow.reset()
        slow.gate(2)                          # each waits for the other
        results = []
        in_threads(2, lambda n: results.append(call(clib)))
        assert results == [L.CKR_OK, L.CKR_OK], name
        assert slow.max_in_flight == 2, name
        assert slow.changed_inputs == 0, name


@pytest.mark.parametrize("slot", ["int", "holder", "None"])
def test_wait_for_slot_event_takes_the_slot_as_the_plain_method(slow, clib, slot):
    given = {"int": 3, "holder": L.CK_SESSION_HANDLE(), "None": None}[slot]
    plain = L.CPKCS11Lib()
    plain.Duplicate(clib)
    rv, back = clib.C_WaitForSlotEvent(L.CKF_DONT_BLOCK, given)
    assert [rv, type(back)] == [L.CKR_NO_EVENT, type(plain.C_WaitForSlotEvent(L.CKF_DONT_BLOCK, given)[1])]
    if slot == "holder":
        given.assign(7)
        waiter = threading.Thread(target=lambda: clib.C_WaitForSlotEvent(0, given))
        waiter.start()
        while slow.in_flight == 0:
            time.sleep(0.001)
        assert clib.C_Finalize() == L.CKR_OK      # the lock was released: this thread ran
        waiter.join(10)
        assert given.value() == 0                 # the provider's slot, written back


@pytest.mark.parametrize("concurrent", [False, True], ids=["plain", "concurrent"])
def test_threads_sign_through_the_p11_kit_client(p11_kit_client, concurrent):
    """Eight threads, a session each, sign on a token behind p11-kit server
    through p11-kit-client.so; each signature verifies with `cryptography`
    against the public key read through the client."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    from pkcs11_lowlevel import interop
    from pkcs11_lowlevel.helpers import generate_key_pair, loaded, logged_in, session, sign

    with loaded(p11_kit_client.path, concurrent=concurrent) as lib, \
            logged_in(lib, p11_kit_client.token_slot(), p11_kit_client.user_pin) as first:
        public, private = generate_key_pair(
            lib, first, L.CKM_RSA_PKCS_KEY_PAIR_GEN,
            {L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 2048, L.CKA_VERIFY: True},
            {L.CKA_TOKEN: False, L.CKA_PRIVATE: True, L.CKA_SIGN: True})
        key = interop.public_key(lib, first, public)
        signed = {}

        def signer(n):
            with session(lib, p11_kit_client.token_slot()) as mine:
                for i in range(10):
                    message = b"thread %d message %d" % (n, i)
                    signed[message] = sign(lib, mine, L.CKM_SHA256_RSA_PKCS, private, message)

        in_threads(8, signer)
        assert len(signed) == 80
        for message, signature in signed.items():
            key.verify(signature, message, padding.PKCS1v15(), hashes.SHA256())


def test_short_writes_under_threads_give_zeros_not_other_calls_bytes(slow, clib):
    """The slow provider reports 32 bytes and writes 16, while 4 threads
    sign different data at once: every result is its own 16 bytes and 16
    zeros, never the tail of another thread's signature or of a freed
    buffer, through the method and through both caller_sized helpers."""
    from pkcs11_lowlevel import helpers

    sessions = [open_session(clib) for _ in range(4)]
    slow.reset(delay_ms=1)
    slow.short_write(16)

    def sign(n):
        for round in range(30):
            data = b"thread %d round %d" % (n, round)
            want = signature(data)[:16] + bytes(16)
            for how in ("method", "native", "python"):
                assert clib.C_SignInit(sessions[n], mechanism(L.CKM_SHA256_RSA_PKCS), L.CK_OBJECT_HANDLE()) == 0
                if how == "method":
                    out = L.ckbytelist(32)
                    assert clib.C_Sign(sessions[n], data, out) == L.CKR_OK
                    got = bytes(out)
                else:
                    caller_sized = helpers.caller_sized if how == "native" else helpers.python.caller_sized
                    got = caller_sized(clib.C_Sign, sessions[n], data)
                assert got == want, (n, round, how)

    in_threads(4, sign)
