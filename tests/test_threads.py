"""Several Python threads calling the module at once: each with its own
session on SoftHSM2 and on the fake provider, some sharing lists. No crash,
and every result checked (the sanitizer run checks the memory side)."""
import hashlib
import os

import pytest
from support.threads import in_threads

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import loaded, logged_in, mechanism


pytestmark = pytest.mark.threads

THREADS = 6
ROUNDS = 25


def test_softhsm_sessions_in_threads(softhsm):
    slot = softhsm.token_slot()
    with loaded(softhsm.path) as lib, logged_in(lib, slot, softhsm.user_pin, rw=True):
        run_sessions_in_threads(lib, slot)


def run_sessions_in_threads(lib, slot):
    shared_data = L.ckbytelist(os.urandom(300))
    expected_shared = hashlib.sha256(bytes(shared_data)).digest()
    handles = L.ckulonglist()

    def work(n):
        session = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == 0
        try:
            for r in range(ROUNDS):
                value = ("thread %d round %d " % (n, r)).encode() * (r + 1)
                a, b, c = L.CK_ATTRIBUTE_SMART(), L.CK_ATTRIBUTE_SMART(), L.CK_ATTRIBUTE_SMART()
                a.SetNum(L.CKA_CLASS, L.CKO_DATA)
                b.SetBin(L.CKA_VALUE, value)
                c.SetString(L.CKA_LABEL, "thread-%d" % n)
                obj = L.CK_OBJECT_HANDLE()
                assert lib.C_CreateObject(session, L.ckattrlist([a, b, c]), obj) == 0
                handles.append(obj.value())           # a list shared by every thread
                read = L.ckattrlist([L.CK_ATTRIBUTE_SMART(), L.CK_ATTRIBUTE_SMART()])
                read[0].SetType(L.CKA_VALUE)
                read[1].SetType(L.CKA_LABEL)
                assert lib.C_GetAttributeValue(session, obj, read) == 0
                assert lib.C_GetAttributeValue(session, obj, read) == 0
                assert bytes(read[0].GetBin()) == value and read[1].GetString() == "thread-%d" % n
                # The shared input list is read by every thread at once.
                out = L.ckbytelist(32)
                assert lib.C_DigestInit(session, mechanism(L.CKM_SHA256)) == 0
                assert lib.C_Digest(session, shared_data, out) == 0
                assert bytes(out) == expected_shared
                random = L.ckbytelist(16 + n)
                assert lib.C_GenerateRandom(session, random) == 0 and len(random) == 16 + n
                assert lib.C_DestroyObject(session, obj) == 0
        finally:
            lib.C_CloseSession(session)

    in_threads(THREADS, work, timeout=120)
    assert len(handles) == THREADS * ROUNDS


def test_fake_provider_in_threads(fake):
    lib = L.CPKCS11Lib()
    assert lib.Load(fake.path) == 0
    output = bytes(range(16))
    fake.set_output("C_Encrypt", output)
    fake.set_output("C_EncryptUpdate", output)
    fake.set_ulongs("C_GetSlotList", [1, 2, 3])
    shared_out = L.ckbytelist(16)
    shared_slots = L.ckulonglist()

    def work(n):
        session = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, session) == 0
        for r in range(ROUNDS * 4):
            out = L.ckbytelist()
            assert lib.C_Encrypt(session, b"x" * (n + 1), out) == 0 and len(out) == 16
            assert lib.C_Encrypt(session, b"x" * (n + 1), out) == 0 and bytes(out) == output
            # Every thread writes the same shared lists.
            assert lib.C_EncryptUpdate(session, b"y", shared_out) == 0
            assert bytes(shared_out) == output or len(shared_out) == 16
            assert lib.C_GetSlotList(False, shared_slots) == 0
            info = L.CK_TOKEN_INFO()
            assert lib.C_GetTokenInfo(1, info) == 0
        assert lib.C_CloseSession(session) == 0

    try:
        in_threads(THREADS, work, timeout=120)
        assert bytes(shared_out) == output and list(shared_slots) == [1, 2, 3]
    finally:
        lib.Unload()
