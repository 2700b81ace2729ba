#!/usr/bin/env python3
"""Soak test (not part of the test suite): a million calls spread over every
method of the module, on the fake provider and on SoftHSM2, with resident
memory (/proc/self/statm) and tracemalloc figures taken after a warm-up and
again at the end. Growth beyond noise is a leak to find.

    PKCS11_LOWLEVEL_PATH=build/dev PKCS11_TEST_PROVIDERS=build/dev/tests/providers \\
        python scripts/soak.py [--calls 1000000] [--softhsm-share 0.2]

Without PKCS11_LOWLEVEL_PATH the installed package is used. SoftHSM2 runs on
a throwaway token created with softhsm2-util."""
import argparse
import ctypes
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
if os.environ.get("PKCS11_LOWLEVEL_PATH"):
    sys.path.insert(0, os.environ["PKCS11_LOWLEVEL_PATH"])

from pkcs11_lowlevel import LowLevel as L  # noqa: E402

ULONG_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_ulong))) - 1
PAGE = resource.getpagesize()


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def attr(kind, attr_type, value):
    a = L.CK_ATTRIBUTE_SMART()
    getattr(a, kind)(attr_type, value)
    return a


def raises(call, *args):
    try:
        call(*args)
    except (TypeError, ValueError, OverflowError, IndexError, MemoryError):
        return
    raise AssertionError("no exception from %r" % (call,))


def fake_operations(fake_path):
    """Every method of CPKCS11Lib on the fake provider, with misbehaving
    claims, forced errors and refused arguments mixed in."""
    from fake import FakeProvider
    fake = FakeProvider(fake_path)
    lib = L.CPKCS11Lib()
    assert lib.Load(fake_path) == 0

    def steer():
        """The fake keeps a log of every call: a reset (once a round) keeps
        its memory flat, so that growth is the module's."""
        fake.reset()
        fake.set_claimed_len("C_Sign", 1000)
        fake.set_claimed_len("C_DecryptUpdate", ULONG_MAX, call=1)
        fake.set_attribute(L.CKA_VALUE, b"value" * 20)
        fake.set_attribute_claimed_len(L.CKA_LABEL, 1 << 20)
        fake.set_rv("C_Verify", L.CKR_SIGNATURE_INVALID)
    s, o = L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE()
    mech = L.CK_MECHANISM()
    mech.mechanism = L.CKM_AES_GCM
    gcm = L.CK_GCM_PARAMS()
    gcm.pIv = L.ckbytelist(b"\x01" * 12)
    gcm.ulIvLen = 12
    mech.pParameter = gcm
    mech.ulParameterLen = L.CK_GCM_PARAMS_LENGTH
    template = [attr("SetNum", L.CKA_CLASS, L.CKO_SECRET_KEY), attr("SetBool", L.CKA_TOKEN, False),
                attr("SetString", L.CKA_LABEL, "soak"), attr("SetBin", L.CKA_VALUE, b"k" * 32)]
    read = L.ckattrlist([attr("SetBin", L.CKA_VALUE, b""), attr("SetBin", L.CKA_LABEL, b"\0" * 8)])
    data = b"soak data " * 10
    other = L.CPKCS11Lib()
    devnull = os.open(os.devnull, os.O_WRONLY)

    def getinfo():
        info = L.CK_INFO()
        lib.C_GetInfo(info)
        info.GetManufacturerID(), info.GetLibraryVersion()

    def slot_token():
        lib.C_GetSlotInfo(1, L.CK_SLOT_INFO()), lib.C_GetTokenInfo(1, L.CK_TOKEN_INFO())
        lib.C_GetSlotList(True, L.ckulonglist())
        lib.C_GetMechanismList(1, L.ckulonglist())
        lib.C_GetMechanismInfo(1, L.CKM_AES_GCM, L.CK_MECHANISM_INFO())

    def tokens():
        lib.C_InitToken(1, b"so-pin", "label"), lib.C_InitPIN(s, b"1234"), lib.C_SetPIN(s, b"1234", b"5678")

    def sessions():
        lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, s), lib.C_GetSessionInfo(s, L.CK_SESSION_INFO())
        lib.C_Login(s, L.CKU_USER, b"1234"), lib.C_Logout(s), lib.C_CloseSession(s), lib.C_CloseAllSessions(1)
        lib.C_WaitForSlotEvent(L.CKF_DONT_BLOCK, None)

    def objects():
        lib.C_CreateObject(s, template, o), lib.C_GetObjectSize(s, o, None)
        lib.C_GetAttributeValue(s, o, read), lib.C_SetAttributeValue(s, o, template)
        lib.C_FindObjectsInit(s, L.ckattrlist(template)), lib.C_FindObjects(s, L.ckulonglist(5))
        lib.C_FindObjectsFinal(s), lib.C_DestroyObject(s, o)

    def crypto():
        out = L.ckbytelist()
        lib.C_EncryptInit(s, mech, o), lib.C_Encrypt(s, data, out), lib.C_Encrypt(s, data, out)
        lib.C_EncryptUpdate(s, data, out), lib.C_EncryptFinal(s, out)
        lib.C_DecryptInit(s, mech, o), lib.C_Decrypt(s, data, L.ckbytelist(40))
        try:
            lib.C_DecryptUpdate(s, data, out)      # claims a length no list can hold
        except MemoryError:
            pass
        lib.C_DecryptFinal(s, out)

    def digest_sign():
        out = L.ckbytelist(64)
        lib.C_DigestInit(s, mech), lib.C_Digest(s, data, out), lib.C_DigestUpdate(s, data)
        lib.C_DigestKey(s, o), lib.C_DigestFinal(s, out)
        lib.C_SignInit(s, mech, o), lib.C_Sign(s, data, out), lib.C_SignUpdate(s, data), lib.C_SignFinal(s, out)
        lib.C_VerifyInit(s, mech, o), lib.C_Verify(s, data, out), lib.C_VerifyUpdate(s, data)
        lib.C_VerifyFinal(s, out)

    def keys():
        pub, priv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
        lib.C_GenerateKey(s, mech, template, o), lib.C_GenerateKeyPair(s, mech, template, template, pub, priv)
        lib.C_WrapKey(s, mech, o, o, L.ckbytelist(30)), lib.C_UnwrapKey(s, mech, o, data, template, o)
        lib.C_DeriveKey(s, mech, o, template, o), lib.C_SeedRandom(s, data)
        lib.C_GenerateRandom(s, L.ckbytelist(32))

    def lifecycle():
        other.Duplicate(lib)
        lib.C_Initialize(), lib.C_Finalize(), lib.C_Initialize()
        # The loader's failure line goes to standard output: not here.
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(devnull, 1)
        try:
            L.CPKCS11Lib().Load("/nonexistent/provider.so")
        finally:
            os.dup2(saved, 1)
            os.close(saved)

    def refused():
        raises(lib.C_Login, s, L.CKU_USER, [300])
        raises(lib.C_Encrypt, s, data, b"not a list")
        raises(lib.C_CreateObject, s, [attr("SetNum", 1, 1), None], o)
        raises(L.ckbytelist, 3, 256)
        raises(lib.C_GetSlotInfo, -1, L.CK_SLOT_INFO())
        raises(lib.C_DigestUpdate, s, "text")

    def lists():
        b = L.ckbytelist(b"abcdef")
        b[1:5:2] = L.ckbytelist(b"XY")
        del b[::3]
        b.insert(b.begin(), 7)
        b.erase(b.begin())
        u = L.ckulonglist(range(10))
        u.resize(3)
        u.swap(L.ckulonglist([1]))
        a = L.ckattrlist(template)
        view = a[0]
        a.append(view)
        a.pop()
        try:
            a.begin().distance(b.begin())
        except (RuntimeError, TypeError):
            pass
        L.cdata(None), L.cdata(gcm.pIv, 12), L.memmove(gcm.pIv, "ab")

    ops = [steer, getinfo, slot_token, tokens, sessions, objects, crypto, digest_sign, keys, lifecycle, refused, lists]

    return ops, (lambda: (lib.Unload(), os.close(devnull)))


def softhsm_operations():
    from conftest import find_softhsm
    path = find_softhsm()
    if not path:
        raise SystemExit("SoftHSM2 is not installed")
    base = tempfile.mkdtemp(prefix="soak-softhsm-")
    (pathlib.Path(base) / "tokens").mkdir()
    conf = pathlib.Path(base) / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n" % base)
    os.environ["SOFTHSM2_CONF"] = str(conf)
    subprocess.run([shutil.which("softhsm2-util"), "--init-token", "--free", "--label", "soak", "--so-pin",
                    "12345678", "--pin", "1234"], check=True, capture_output=True)
    lib = L.CPKCS11Lib()
    assert lib.Load(path) == 0
    slots = L.ckulonglist()
    assert lib.C_GetSlotList(True, slots) == 0
    slot = slots[0]
    s = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, s) == 0
    assert lib.C_Login(s, L.CKU_USER, b"1234") == 0
    sha = L.CK_MECHANISM()
    sha.mechanism = L.CKM_SHA256
    aes_gen = L.CK_MECHANISM()
    aes_gen.mechanism = L.CKM_AES_KEY_GEN
    key = L.CK_OBJECT_HANDLE()
    assert lib.C_GenerateKey(s, aes_gen, [attr("SetNum", L.CKA_VALUE_LEN, 16), attr("SetBool", L.CKA_TOKEN, False),
                                          attr("SetBool", L.CKA_ENCRYPT, True),
                                          attr("SetBool", L.CKA_DECRYPT, True)], key) == 0
    cbc = L.CK_MECHANISM()
    cbc.mechanism = L.CKM_AES_CBC_PAD
    iv = L.ckbytelist(16)
    cbc.pParameter = iv
    cbc.ulParameterLen = 16
    data = b"softhsm soak " * 8

    def info():
        lib.C_GetInfo(L.CK_INFO()), lib.C_GetTokenInfo(slot, L.CK_TOKEN_INFO())
        lib.C_GetSessionInfo(s, L.CK_SESSION_INFO()), lib.C_GetMechanismList(slot, L.ckulonglist())

    def objects():
        o = L.CK_OBJECT_HANDLE()
        lib.C_CreateObject(s, [attr("SetNum", L.CKA_CLASS, L.CKO_DATA), attr("SetBin", L.CKA_VALUE, data)], o)
        read = L.ckattrlist([attr("SetBin", L.CKA_VALUE, b"")])
        lib.C_GetAttributeValue(s, o, read), lib.C_GetAttributeValue(s, o, read)
        lib.C_FindObjectsInit(s, L.ckattrlist([attr("SetNum", L.CKA_CLASS, L.CKO_DATA)]))
        lib.C_FindObjects(s, L.ckulonglist(4)), lib.C_FindObjectsFinal(s)
        lib.C_DestroyObject(s, o)

    def crypto():
        out, back = L.ckbytelist(), L.ckbytelist()
        lib.C_EncryptInit(s, cbc, key), lib.C_Encrypt(s, data, out), lib.C_Encrypt(s, data, out)
        lib.C_DecryptInit(s, cbc, key), lib.C_DecryptUpdate(s, out, back), lib.C_DecryptFinal(s, back)
        digest = L.ckbytelist(32)
        lib.C_DigestInit(s, sha), lib.C_Digest(s, data, digest)
        lib.C_GenerateRandom(s, L.ckbytelist(24))

    def cleanup():
        lib.C_Logout(s), lib.C_CloseSession(s), lib.Unload()
        shutil.rmtree(base, ignore_errors=True)
    return [info, objects, crypto], cleanup


def calls_per_round(ops):
    """CPKCS11Lib method calls one round of `ops` makes, counted by wrapping
    the proxy's methods for one round."""
    count = [0]
    originals = {name: value for name, value in vars(L.CPKCS11Lib).items()
                 if name.startswith("C_") or name in ("Load", "Unload", "Duplicate")}

    def counting(method):
        def call(*args):
            count[0] += 1
            return method(*args)
        return call
    for name, value in originals.items():
        setattr(L.CPKCS11Lib, name, counting(value))
    try:
        for op in ops:
            op()
    finally:
        for name, value in originals.items():
            setattr(L.CPKCS11Lib, name, value)
    return count[0]


def soak(name, ops, calls, warmup_calls):
    per_round = calls_per_round(ops)
    rounds = max(1, calls // per_round)
    warm = max(1, warmup_calls // per_round)
    for _ in range(warm):
        for op in ops:
            op()
    tracemalloc.start()
    rss0, (traced0, _) = rss_kib(), tracemalloc.get_traced_memory()
    start = time.monotonic()
    for _ in range(rounds):
        for op in ops:
            op()
    elapsed = time.monotonic() - start
    rss1, (traced1, _) = rss_kib(), tracemalloc.get_traced_memory()
    snapshot = tracemalloc.take_snapshot()
    tracemalloc.stop()
    print("%-8s %9d calls in %6.1f s  RSS %7d -> %7d KiB (%+d)  tracemalloc %8d -> %8d B (%+d)"
          % (name, rounds * per_round, elapsed, rss0, rss1, rss1 - rss0, traced0, traced1, traced1 - traced0))
    for stat in snapshot.statistics("lineno")[:3]:
        print("         top: %s" % stat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="provider-facing calls in all")
    parser.add_argument("--softhsm-share", type=float, default=0.2, help="share of the calls made on SoftHSM2")
    args = parser.parse_args()
    providers = os.environ.get("PKCS11_TEST_PROVIDERS")
    if not providers:
        raise SystemExit("PKCS11_TEST_PROVIDERS must name the test providers (build with "
                         "-DPKCS11_LOWLEVEL_BUILD_TESTS=ON)")
    fake_calls = int(args.calls * (1 - args.softhsm_share))
    ops, done = fake_operations(str(pathlib.Path(providers) / "libfake_provider.so"))
    try:
        soak("fake", ops, fake_calls, fake_calls // 10)
    finally:
        done()
    ops, done = softhsm_operations()
    try:
        soak("softhsm", ops, args.calls - fake_calls, (args.calls - fake_calls) // 10)
    finally:
        done()


if __name__ == "__main__":
    main()
