"""Benchmark: each operation as a user writes it (the proxy classes of
LowLevel, results turned into Python values the way the docs show), the same
operation through the flat functions of _LowLevel with the result left in
the list (the binding's floor), through python-pkcs11 where it has the
operation, and in C straight through the provider's function list (the
limit, bench/limit.c), interleaved in one process over several rounds.
Prints, per operation, the median ns per operation of each and its ratio to
the limit, then the peak resident memory of the 1 MiB operations.

    python bench/run.py --build BUILD_DIR [--peers DIR] [--rounds 5] [--seconds 0.2] [--only TEXT]

BUILD_DIR is a CMake build made with -DPKCS11_LOWLEVEL_BUILD_BENCH=ON and
-DPKCS11_LOWLEVEL_BUILD_TESTS=ON (scripts/bench.sh makes a Release one). DIR
holds python-pkcs11 (scripts/bench.sh installs it there from PyPI); without
it that column stays empty. The SoftHSM2 token is a throwaway one in a
temporary directory; every object is a session object. The `nss:` rows
run on NSS's soft token (libsoftokn3.so) without a database, through its
PKCS#11 3.0 interface for the message functions. Every call is checked."""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SO_PIN, USER_PIN, LABEL = "12345678", "1234", "bench"
MiB = 1 << 20
# Where the benchmarks write their results (the repository's build/).
RESULTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bench-results")

# The targets, as (contender, highest ratio to the limit), per operation.
TARGETS = {
    "C_GetSessionInfo": [("proxy", 2.0)],
    "C_GenerateRandom 32 B": [("helpers", 1.4)],
    "SHA-256 digest 64 B": [("helpers", 1.8)],
    "AES-256-CBC-PAD encrypt 1 MiB": [("helpers", 1.03)],
    "C_GetAttributeValue 8 attributes": [("helpers", 1.25), ("proxy", 1.6)],
    "search 1000 objects, pages of 100": [("helpers", 1.06)],
    "RSA-2048 SHA256_RSA_PKCS sign": [("helpers", 1.02)],
    "nss: AES-256-GCM message encrypt 1 MiB": [("helpers", 1.03), ("proxy", 1.03)],
}

# The operations of each provider, by name (--only picks among them; a
# provider none of whose operations is picked is not set up).
SOFTHSM_OPERATIONS = (
    "C_GetSessionInfo", "C_GenerateRandom 32 B", "SHA-256 digest 64 B", "SHA-256 digest 1 MiB (bytes)",
    "AES-256-CBC-PAD encrypt 1 MiB", "C_GetAttributeValue 8 attributes", "search 1000 objects, pages of 100",
    "RSA-2048 SHA256_RSA_PKCS sign")
NSS_OPERATIONS = (
    "nss: AES-256-GCM message encrypt 1 MiB", "nss: AES-256-GCM message encrypt 1 MiB, concurrent class",
    "nss: AES-256-GCM message encrypt 64 B", "nss: AES-256-GCM message encrypt 64 B, concurrent class",
    "nss: AES-256-GCM C_Encrypt 1 MiB", "nss: AES-256-GCM C_Encrypt 64 B")
FAKE_OPERATIONS = ("fake: C_GetSessionInfo", "fake: digest 1 MiB (bytes)")

# NSS's soft token takes its settings as the pReserved string of
# C_Initialize's arguments: no certificate or module database.
NSS_PARAMETERS = "flags=noCertDB,noModDB"
NSS_SLOT = 1            # the crypto services: no login
GCM_IV_LENGTH = 12


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True, help="CMake build directory (module, test providers, bench)")
    p.add_argument("--softhsm", default=os.environ.get("SOFTHSM2_LIB"), help="path of libsofthsm2.so")
    p.add_argument("--nss", help="path of NSS's soft token, libsoftokn3.so (default: where Debian installs it)")
    p.add_argument("--peers", help="directory holding python-pkcs11 (pip install --target)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=float, default=0.2, help="time per contender, operation and round")
    p.add_argument("--malloc-default", action="store_true",
                   help="keep glibc's dynamic malloc thresholds (see bench/README.md)")
    p.add_argument("--only", action="append", default=[], metavar="TEXT",
                   help="run only the operations whose name contains TEXT (repeatable)")
    p.add_argument("--results", default=os.path.join(RESULTS, "run.md"),
                   help="Markdown file the results are written to (default: build/bench-results/run.md)")
    p.add_argument("--memory", help=argparse.SUPPRESS)   # OPERATION:CONTENDER, run in a child process
    return p.parse_args()


# glibc raises its mmap and trim thresholds as large blocks come and go, so
# SoftHSM2's own 1 MiB allocations switch between reused memory and fresh
# pages (about 1000 page faults per 1 MiB encryption) from one batch to the
# next, and the limit with them. Fixed thresholds keep both contenders on
# reused memory. glibc reads them at start-up: the driver starts itself again.
MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": str(64 << 20), "MALLOC_TRIM_THRESHOLD_": str(256 << 20)}


def fixed_malloc_thresholds():
    if all(os.environ.get(k) == v for k, v in MALLOC_ENV.items()):
        return
    env = dict(os.environ, **MALLOC_ENV)
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


class Failed(Exception):
    pass


def ok(rv, what):
    if rv != 0:
        raise Failed("%s returned 0x%x" % (what, rv & 0xFFFFFFFFFFFFFFFF))


def timed(body):
    """body(n) as run(n): the ns that n operations took."""
    def run(n):
        t0 = time.perf_counter_ns()
        body(n)
        return time.perf_counter_ns() - t0
    return run


class Bench:
    def __init__(self, build, softhsm=None, nss=None):
        """The package of the build at `build`; SoftHSM2 at `softhsm`, else
        where the package's inspector finds it; NSS's soft token at `nss`,
        else where Debian installs it."""
        sys.path.insert(0, build)
        from pkcs11_lowlevel import LowLevel, _LowLevel, helpers
        from pkcs11_lowlevel.inspector import find_softhsm
        self.L, self.ll, self.helpers = LowLevel, _LowLevel, helpers
        self.softhsm = softhsm or find_softhsm()
        self.nss = nss or find_nss()
        # What a table leaves out and why, printed under it.
        self.notes = []
        self.c = ctypes.CDLL(os.path.join(build, "bench", "libbench_limit.so"))
        self.c.bench_open.restype = ctypes.c_void_p
        self.c.bench_open.argtypes = [ctypes.c_char_p]
        self.c.bench_open_interface.restype = ctypes.c_void_p
        self.c.bench_open_interface.argtypes = [ctypes.c_char_p, ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_char_p]
        self.c.bench_last_rv.restype = ctypes.c_ulong
        self.c.bench_output.restype = ctypes.c_void_p
        self.c.bench_output.argtypes = [ctypes.POINTER(ctypes.c_ulong)]
        self.c.bench_tag.restype = ctypes.c_void_p
        P, U, B, N = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_long
        for name, argtypes in (("session_info", [P, U, N]), ("random", [P, U, U, N]), ("digest", [P, U, U, B, U, N]),
                               ("encrypt", [P, U, U, B, U, B, U, N]), ("sign", [P, U, U, U, B, U, N]),
                               ("attributes", [P, U, U, ctypes.POINTER(U), U, N]), ("search", [P, U, U, N, P]),
                               ("encrypt_gcm", [P, U, B, U, U, B, U, N]),
                               ("encrypt_message_gcm", [P, U, B, U, U, B, U, N])):
            f = getattr(self.c, "bench_" + name)
            f.restype, f.argtypes = ctypes.c_int64, argtypes
        self.fake = os.path.join(build, "tests", "providers", "libfake_provider.so")

    def limit_output(self):
        """What the limit's last encryption wrote: (output, tag of the last
        message)."""
        length = ctypes.c_ulong()
        data = ctypes.string_at(self.c.bench_output(ctypes.byref(length)), length.value)
        return data, ctypes.string_at(self.c.bench_tag(), 16)

    # --- helpers over the module ---

    def lib(self, path):
        lib = self.L.CPKCS11Lib()
        ok(self.ll.CPKCS11Lib_Load(lib, path), "Load(%s)" % path)
        fl = self.c.bench_open(path.encode())
        if not fl:
            raise Failed("the limit could not open %s" % path)
        return lib, ctypes.c_void_p(fl)

    def holder(self, cls, value=0):
        h = cls()
        h.assign(value)
        return h

    # --- the SoftHSM2 token and its objects ---

    def setup_softhsm(self, tmp, peers=None, objects=1000):
        L, ll, template, mechanism = self.L, self.ll, self.helpers.template, self.helpers.mechanism
        if not self.softhsm:
            raise Failed("SoftHSM2 not found (Debian package softhsm2, or --softhsm PATH)")
        tokens = os.path.join(tmp, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(tmp, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        os.environ["SOFTHSM2_CONF"] = conf
        subprocess.run([shutil.which("softhsm2-util") or "softhsm2-util", "--init-token", "--free", "--label",
                        LABEL, "--so-pin", SO_PIN, "--pin", USER_PIN], check=True, capture_output=True)
        peer_lib = self.peer_lib(peers)   # first: it refuses a provider initialised before it
        lib, fl = self.lib(self.softhsm)
        slots = L.ckulonglist()
        ok(ll.CPKCS11Lib_C_GetSlotList(lib, 1, slots), "C_GetSlotList")
        slot = None
        for candidate in slots:
            info = L.CK_TOKEN_INFO()
            ok(ll.CPKCS11Lib_C_GetTokenInfo(lib, candidate, info), "C_GetTokenInfo")
            if info.GetLabel().rstrip() == LABEL:
                slot = candidate
        if slot is None:
            raise Failed("no token labelled %r" % LABEL)
        s = self.holder(L.CK_SESSION_HANDLE)
        ok(ll.CPKCS11Lib_C_OpenSession(lib, slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, s), "C_OpenSession")
        ok(ll.CPKCS11Lib_C_Login(lib, s, L.CKU_USER, USER_PIN.encode()), "C_Login")

        aes = self.holder(L.CK_OBJECT_HANDLE)
        ok(ll.CPKCS11Lib_C_GenerateKey(lib, s, mechanism(L.CKM_AES_KEY_GEN), template({
            L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 32, L.CKA_ENCRYPT: True, L.CKA_LABEL: "bench aes"}), aes),
           "C_GenerateKey")
        pub, priv = self.holder(L.CK_OBJECT_HANDLE), self.holder(L.CK_OBJECT_HANDLE)
        ok(ll.CPKCS11Lib_C_GenerateKeyPair(
            lib, s, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
            template({L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 2048, L.CKA_PUBLIC_EXPONENT: b"\x01\x00\x01",
                      L.CKA_VERIFY: True, L.CKA_LABEL: "bench rsa", L.CKA_ID: b"\x01\x02"}),
            template({L.CKA_TOKEN: False, L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True, L.CKA_SIGN: True,
                      L.CKA_LABEL: "bench rsa"}),
            pub, priv), "C_GenerateKeyPair")
        for i in range(objects):
            h = self.holder(L.CK_OBJECT_HANDLE)
            ok(ll.CPKCS11Lib_C_CreateObject(lib, s, template({
                L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_LABEL: "data %d" % i,
                L.CKA_VALUE: b"v" * 16}), h), "C_CreateObject")
        peer = None
        if peer_lib:
            # Logged in already: a login holds for the whole application.
            peer = (peer_lib[0], peer_lib[1].get_token(token_label=LABEL).open(rw=True))
        return lib, fl, s, aes, pub, priv, peer

    def peer_lib(self, peers):
        """python-pkcs11 on the same provider instance, or None when it is
        not installed."""
        if not peers:
            return None
        sys.path.insert(0, peers)
        import pkcs11
        self._peer_lib = pkcs11.lib(self.softhsm)   # kept: the provider stays loaded for the peer
        return pkcs11, self._peer_lib

    # --- the limit: C through the function list, run(n) -> ns ---

    def limit_session_info(self, fl, session):
        c, ulong = self.c, ctypes.c_ulong
        return lambda n: c.bench_session_info(fl, ulong(session), n)

    def limit_digest(self, fl, session, data):
        c, ulong, sha256 = self.c, ctypes.c_ulong, self.L.CKM_SHA256
        return lambda n: c.bench_digest(fl, ulong(session), ulong(sha256), data, ulong(len(data)), n)

    # --- the operations: (name, {contender: run(n) -> ns}) ---

    def softhsm_operations(self, lib, fl, s, aes, pub, priv, peer=None):
        L, c, mechanism = self.L, self.c, self.helpers.mechanism
        loops = Loops(self, lib, s)
        sv = s.value()
        ulong = ctypes.c_ulong
        data64, data1m = os.urandom(64), os.urandom(MiB)
        iv = os.urandom(16)
        cbc = mechanism(L.CKM_AES_CBC_PAD, L.ckbytelist(iv))
        rsa = mechanism(L.CKM_SHA256_RSA_PKCS)
        attr_types = loops.attr_types
        c_types = (ulong * len(attr_types))(*attr_types)
        data_template = self.helpers.template({L.CKA_CLASS: L.CKO_DATA})
        found = ulong()

        def limit_search(n):
            ns = c.bench_search(fl, sv, L.CKO_DATA, n, ctypes.addressof(found))
            if ns >= 0 and found.value != 1000:
                raise Failed("the limit's search found %d" % found.value)
            return ns

        ops = [
            ("C_GetSessionInfo", self.limit_session_info(fl, sv), loops.user_session_info(),
             loops.flat_session_info()),
            ("C_GenerateRandom 32 B", lambda n: c.bench_random(fl, ulong(sv), ulong(32), n), loops.user_random(32),
             loops.flat_random(32)),
            ("SHA-256 digest 64 B", self.limit_digest(fl, sv, data64), loops.user_digest(data64),
             loops.flat_digest(data64)),
            ("SHA-256 digest 1 MiB (bytes)", self.limit_digest(fl, sv, data1m), loops.user_digest(data1m),
             loops.flat_digest(data1m)),
            ("AES-256-CBC-PAD encrypt 1 MiB", lambda n: c.bench_encrypt(
                fl, ulong(sv), ulong(L.CKM_AES_CBC_PAD), iv, ulong(aes.value()), data1m, ulong(MiB), n),
             loops.user_keyed("C_EncryptInit", "C_Encrypt", cbc, aes, data1m),
             loops.flat_keyed("C_EncryptInit", "C_Encrypt", cbc, aes, data1m)),
            ("C_GetAttributeValue 8 attributes", lambda n: c.bench_attributes(
                fl, ulong(sv), ulong(pub.value()), c_types, ulong(len(attr_types)), n), loops.user_attributes(pub),
             loops.flat_attributes(pub)),
            ("search 1000 objects, pages of 100", limit_search, loops.user_search(data_template, 1000),
             loops.flat_search(data_template, 1000)),
            ("RSA-2048 SHA256_RSA_PKCS sign", lambda n: c.bench_sign(
                fl, ulong(sv), ulong(L.CKM_SHA256_RSA_PKCS), ulong(priv.value()), data64, ulong(64), n),
             loops.user_keyed("C_SignInit", "C_Sign", rsa, priv, data64),
             loops.flat_keyed("C_SignInit", "C_Sign", rsa, priv, data64)),
        ]
        peers = self.peer_operations(peer, data64, data1m, iv, attr_types) if peer else {}
        helpers = self.helper_operations(lib, s, aes, pub, priv, data64, data1m, cbc, rsa, attr_types)
        return [(name, dict({"limit": limit, "proxy": timed(user), "flat": timed(flat)}, **helpers.get(name, {}),
                            **peers.get(name, {})))
                for name, limit, user, flat in ops]

    def helper_operations(self, lib, s, aes, pub, priv, data64, data1m, cbc, rsa, attr_types):
        """The same operations through pkcs11_lowlevel.helpers, as
        docs/helpers.md teaches them: values decoded by kind, outputs as
        bytes."""
        L, h = self.L, self.helpers
        digest_mechanism = h.mechanism(L.CKM_SHA256)

        def keyed(init, method, mech, key, data):
            def body(n):
                for _ in range(n):
                    h.check(init, getattr(lib, init)(s, mech, key))
                    h.caller_sized(getattr(lib, method), s, data)
            return timed(body)

        def digest(data):
            def body(n):
                for _ in range(n):
                    h.check("C_DigestInit", lib.C_DigestInit(s, digest_mechanism))
                    h.caller_sized(lib.C_Digest, s, data)
            return timed(body)

        def attributes(n):
            for _ in range(n):
                h.read_attributes(lib, s, pub, attr_types)

        def search(n):
            for _ in range(n):
                got = h.find_objects(lib, s, {L.CKA_CLASS: L.CKO_DATA})
                if len(got) != 1000:
                    raise Failed("the helpers found %d" % len(got))

        return {name: {"helpers": run} for name, run in [
            ("C_GenerateRandom 32 B", timed(lambda n: [h.random_bytes(lib, s, 32) for _ in range(n)])),
            ("SHA-256 digest 64 B", digest(data64)),
            ("SHA-256 digest 1 MiB (bytes)", digest(data1m)),
            ("AES-256-CBC-PAD encrypt 1 MiB", keyed("C_EncryptInit", "C_Encrypt", cbc, aes, data1m)),
            ("C_GetAttributeValue 8 attributes", timed(attributes)),
            ("search 1000 objects, pages of 100", timed(search)),
            ("RSA-2048 SHA256_RSA_PKCS sign", keyed("C_SignInit", "C_Sign", rsa, priv, data64)),
        ]}

    def peer_operations(self, peer, data64, data1m, iv, attr_types):
        """The same operations through python-pkcs11, each giving bytes (or
        Python values), as its documentation shows."""
        pkcs11, session = peer
        M, A, KT, OC = pkcs11.Mechanism, pkcs11.Attribute, pkcs11.KeyType, pkcs11.ObjectClass
        aes = session.get_key(key_type=KT.AES, label="bench aes")
        pub = session.get_key(object_class=OC.PUBLIC_KEY, key_type=KT.RSA, label="bench rsa")
        priv = session.get_key(object_class=OC.PRIVATE_KEY, key_type=KT.RSA, label="bench rsa")
        attrs = [A(t) for t in attr_types]

        def digest(data):
            return timed(lambda n: [session.digest(data, mechanism=M.SHA256) for _ in range(n)])

        def search(n):
            for _ in range(n):
                got = list(session.get_objects({A.CLASS: OC.DATA}))
                if len(got) != 1000:
                    raise Failed("python-pkcs11 found %d" % len(got))

        return {name: {"python-pkcs11": run} for name, run in [
            ("C_GenerateRandom 32 B", timed(lambda n: [session.generate_random(256) for _ in range(n)])),
            ("SHA-256 digest 64 B", digest(data64)),
            ("SHA-256 digest 1 MiB (bytes)", digest(data1m)),
            ("AES-256-CBC-PAD encrypt 1 MiB", timed(lambda n: [aes.encrypt(data1m, mechanism=M.AES_CBC_PAD,
                                                                          mechanism_param=iv) for _ in range(n)])),
            ("C_GetAttributeValue 8 attributes", timed(lambda n: [pub.get_attributes(attrs) for _ in range(n)])),
            ("search 1000 objects, pages of 100", timed(search)),
            ("RSA-2048 SHA256_RSA_PKCS sign", timed(lambda n: [priv.sign(data64, mechanism=M.SHA256_RSA_PKCS)
                                                               for _ in range(n)])),
        ]}

    # --- NSS's soft token ---

    def setup_nss(self, module_initialises=None):
        """The soft token loaded by the module and opened by the limit in
        this process (one instance: dlopen hands back the library the module
        loaded), initialised once, without a database: by the module's
        LoadWithReserved where it has one (module_initialises None) or
        module_initialises is true, else by the limit; a session on the
        crypto slot and a session AES-256 key of known value, shared by
        every contender. Returns an Nss."""
        L, template = self.L, self.helpers.template
        if not self.nss:
            raise Failed("NSS's soft token not found (Debian package libnss3, or --nss PATH)")
        path = self.nss
        lib = L.CPKCS11Lib()
        if module_initialises is None:
            module_initialises = hasattr(lib, "LoadWithReserved")
        if module_initialises:
            # The module initialises the provider with the string; the limit
            # only takes the 3.0 list.
            ok(lib.LoadWithReserved(path, NSS_PARAMETERS), "LoadWithReserved(%s)" % path)
            fl3 = self.c.bench_open_interface(path.encode(), 3, 0, None)
        else:
            # A module without LoadWithReserved: the limit initialises the
            # provider, and the module's Load meets
            # CKR_CRYPTOKI_ALREADY_INITIALIZED, which it takes for success.
            fl3 = self.c.bench_open_interface(path.encode(), 3, 0, NSS_PARAMETERS.encode())
            if fl3:
                ok(self.ll.CPKCS11Lib_Load(lib, path), "Load(%s)" % path)
        if not fl3:
            raise Failed("the limit could not take the \"PKCS 11\" 3.0 interface of %s: 0x%x" % (
                path, self.c.bench_last_rv()))
        fl2 = self.c.bench_open(path.encode())
        if not fl2:
            raise Failed("the limit could not open %s" % path)
        concurrent = L.ConcurrentCPKCS11Lib()
        concurrent.Duplicate(lib)   # shares the Load: the provider, its interface and the session
        s = self.holder(L.CK_SESSION_HANDLE)
        ok(lib.C_OpenSession(NSS_SLOT, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, s), "C_OpenSession")
        value = os.urandom(32)
        key = self.holder(L.CK_OBJECT_HANDLE)
        ok(lib.C_CreateObject(s, template({
            L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_TOKEN: False, L.CKA_VALUE: value,
            L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True, L.CKA_LABEL: "bench aes-gcm"}), key), "C_CreateObject")
        return Nss(lib, concurrent, ctypes.c_void_p(fl2), ctypes.c_void_p(fl3), s, key, value)

    def nss_operations(self, nss):
        """The NSS rows: AES-256-GCM of 1 MiB and of 64 bytes through the
        message functions (an IV of 12 bytes given, a 128-bit tag, no
        additional data), on the plain class and on the concurrent one,
        and through C_EncryptInit and C_Encrypt with CK_GCM_PARAMS. Each
        row's contenders are (name, {contender: run(n) -> ns}); the bodies
        behind them, which return their last output, are kept in
        nss.bodies[name][contender] and each row's plaintext in
        nss.inputs[name] (the IV in nss.iv), for a check of what they
        made."""
        L, c, h = self.L, self.c, self.helpers
        ulong = ctypes.c_ulong
        iv = os.urandom(GCM_IV_LENGTH)
        sv, kv = nss.session.value(), nss.key.value()
        gcm = L.CK_GCM_PARAMS()
        gcm.pIv, gcm.ulIvLen, gcm.ulIvBits, gcm.ulTagBits = L.ckbytelist(iv), len(iv), 8 * len(iv), 128
        gcm_mechanism = h.mechanism(L.CKM_AES_GCM, gcm)
        message_methods = all(hasattr(L.CPKCS11Lib, name) for name in (
            "C_MessageEncryptInit", "C_EncryptMessage", "C_MessageEncryptFinal"))
        if not message_methods:
            self.notes.append("nss: the message rows have no proxy column: LowLevel.CPKCS11Lib has no "
                              "C_MessageEncryptInit or C_EncryptMessage in this build.")
        encrypt_message = getattr(h, "encrypt_message", None)
        if not encrypt_message:
            self.notes.append("nss: the message rows have no helpers column: pkcs11_lowlevel.helpers has no "
                              "encrypt_message in this build.")

        def limit_message(data):
            return lambda n: c.bench_encrypt_message_gcm(nss.fl3, ulong(sv), iv, ulong(len(iv)), ulong(kv), data,
                                                         ulong(len(data)), n)

        def limit_gcm(data):
            return lambda n: c.bench_encrypt_gcm(nss.fl2, ulong(sv), iv, ulong(len(iv)), ulong(kv), data,
                                                 ulong(len(data)), n)

        rows = []
        sizes = ((os.urandom(MiB), "1 MiB"), (os.urandom(64), "64 B"))
        for data, size in sizes:
            for lib, cls in ((nss.lib, ""), (nss.concurrent, ", concurrent class")):
                bodies = {}
                if message_methods:
                    bodies["proxy"] = Loops(self, lib, nss.session).user_encrypt_message(nss.key, iv, data)
                if encrypt_message:
                    bodies["helpers"] = self.helper_encrypt_message(lib, nss.session, nss.key, iv, data)
                rows.append(("nss: AES-256-GCM message encrypt %s%s" % (size, cls), data, limit_message(data),
                             bodies))
        # The soft token's length query for AES-GCM through C_Encrypt gives
        # the plaintext's length, 16 bytes short of the tag, and a call with
        # that room fails and ends the operation: these rows offer the room
        # for the tag and make one call (helpers.caller_sized, which trusts
        # the query, cannot do them).
        loops = Loops(self, nss.lib, nss.session)
        for data, size in sizes:
            sized = ("C_EncryptInit", "C_Encrypt", gcm_mechanism, nss.key, data, len(data) + 16)
            rows.append(("nss: AES-256-GCM C_Encrypt %s" % size, data, limit_gcm(data), {
                "proxy": loops.user_sized(*sized), "flat": loops.flat_sized(*sized)}))
        assert tuple(row[0] for row in rows) == NSS_OPERATIONS
        nss.iv = iv
        nss.inputs = {name: data for name, data, _, _ in rows}
        nss.bodies = {name: bodies for name, _, _, bodies in rows}
        return [(name, dict({"limit": limit}, **{who: timed(body) for who, body in bodies.items()}))
                for name, _, limit, bodies in rows]

    def helper_encrypt_message(self, lib, s, key, iv, data):
        """One message per call through helpers.encrypt_message (its own
        C_MessageEncryptInit and C_MessageEncryptFinal each time)."""
        encrypt_message, CKM_AES_GCM = self.helpers.encrypt_message, self.L.CKM_AES_GCM

        def body(n):
            result = None
            for _ in range(n):
                result = encrypt_message(lib, s, CKM_AES_GCM, key, data, iv=iv)
            return result
        return body

    def fake_operations(self):
        """The same calls on a provider that does nothing but log them: the
        difference between the two is what the binding costs per call."""
        ll = self.ll
        lib, fl = self.lib(self.fake)
        loops = Loops(self, lib, self.holder(self.L.CK_SESSION_HANDLE, 1))
        data1m = os.urandom(MiB)
        reset = ctypes.CDLL(self.fake).fake_reset

        def limited(run):
            # The fake keeps a log of every call: cleared after each batch,
            # and initialised again for the next (C_Initialize is logged too).
            def wrapped(n):
                ns = run(n)
                reset()
                ll.CPKCS11Lib_C_Initialize(lib)
                return ns
            return wrapped

        return [
            ("fake: C_GetSessionInfo", {"limit": limited(self.limit_session_info(fl, 1)),
                                        "flat": limited(timed(loops.flat_session_info()))}),
            ("fake: digest 1 MiB (bytes)", {"limit": limited(self.limit_digest(fl, 1, data1m)),
                                            "flat": limited(timed(loops.flat_digest(data1m)))}),
        ]


class Nss:
    """NSS's soft token as the benchmark set it up: the plain library object
    and a concurrent duplicate, the limit's 2.40 and 3.0 function lists, the
    session, the AES key and its value."""

    def __init__(self, lib, concurrent, fl2, fl3, session, key, value):
        self.lib, self.concurrent, self.fl2, self.fl3 = lib, concurrent, fl2, fl3
        self.session, self.key, self.value = session, key, value
        self.iv, self.inputs, self.bodies = None, {}, {}


def find_nss():
    """NSS's soft token where Debian installs it (beside libnss3, or in
    nss/ in some releases), or None."""
    from pkcs11_lowlevel.providers import LIBRARIES, MULTIARCH
    for path in (LIBRARIES["nss"], "/usr/lib/%s/nss/libsoftokn3.so" % MULTIARCH):
        if os.path.exists(path):
            return path
    return None


class Loops:
    """Each operation as body(n), n operations in a loop, on one library
    object and session. user_*: as a user writes it, through the proxy
    classes, with new output lists where a caller would make them and the
    result turned into Python values the way the docs show. flat_*: through
    the flat functions of _LowLevel with the result left in the list, the
    binding's floor. What a loop calls is bound to local names first, as in
    a user's tight loop; every return code is checked."""

    def __init__(self, bench, lib, s):
        L = bench.L
        self.L, self.ll, self.lib, self.s = L, bench.ll, lib, s
        self.info = L.CK_SESSION_INFO()
        self.sha256 = bench.helpers.mechanism(L.CKM_SHA256)
        self.gcm_message_mechanism = bench.helpers.mechanism(L.CKM_AES_GCM)
        # The attributes read from the RSA public key, and the template that
        # asks for them: types only, the lengths come back first.
        self.attr_types = [L.CKA_CLASS, L.CKA_KEY_TYPE, L.CKA_TOKEN, L.CKA_LABEL, L.CKA_ID, L.CKA_MODULUS,
                           L.CKA_MODULUS_BITS, L.CKA_PUBLIC_EXPONENT]
        self.empty_template = L.ckattrlist()
        for attr_type in self.attr_types:
            attr = L.CK_ATTRIBUTE_SMART()
            attr.SetType(attr_type)
            self.empty_template.append(attr)

    def user_session_info(self):
        lib, s, info, CKR_OK = self.lib, self.s, self.info, self.L.CKR_OK

        def body(n):
            for _ in range(n):
                if lib.C_GetSessionInfo(s, info) != CKR_OK:
                    raise Failed("C_GetSessionInfo")
                info.state
        return body

    def flat_call(self, function, arg):
        """n calls function(lib, session, arg) of a flat function that fills
        `arg`: the floor of C_GetSessionInfo and C_GenerateRandom."""
        lib, s = self.lib, self.s

        def body(n):
            for _ in range(n):
                if function(lib, s, arg):
                    raise Failed(function.__name__)
        return body

    def flat_session_info(self):
        return self.flat_call(self.ll.CPKCS11Lib_C_GetSessionInfo, self.info)

    def user_random(self, length):
        lib, s, ckbytelist, CKR_OK = self.lib, self.s, self.L.ckbytelist, self.L.CKR_OK

        def body(n):
            out = ckbytelist(length)
            for _ in range(n):
                if lib.C_GenerateRandom(s, out) != CKR_OK:
                    raise Failed("C_GenerateRandom")
                bytes(out)
        return body

    def flat_random(self, length):
        return self.flat_call(self.ll.CPKCS11Lib_C_GenerateRandom, self.ll.new_ckbytelist(length))

    def user_digest(self, data):
        lib, s, sha256, ckbytelist, CKR_OK = self.lib, self.s, self.sha256, self.L.ckbytelist, self.L.CKR_OK

        def body(n):
            for _ in range(n):
                out = ckbytelist()
                if (lib.C_DigestInit(s, sha256) != CKR_OK or lib.C_Digest(s, data, out) != CKR_OK
                        or lib.C_Digest(s, data, out) != CKR_OK):
                    raise Failed("digest")
                bytes(out)
        return body

    def flat_digest(self, data):
        lib, s, sha256, new_bytes = self.lib, self.s, self.sha256, self.ll.new_ckbytelist
        digest_init, digest = self.ll.CPKCS11Lib_C_DigestInit, self.ll.CPKCS11Lib_C_Digest

        def body(n):
            for _ in range(n):
                out = new_bytes()
                if digest_init(lib, s, sha256) or digest(lib, s, data, out) or digest(lib, s, data, out):
                    raise Failed("digest")
        return body

    def user_keyed(self, init, call, mechanism, key, data):
        """An operation with a key (init and call: "C_EncryptInit" and
        "C_Encrypt", "C_SignInit" and "C_Sign"): Init, the size query, then
        the call. The methods are looked up on the object each time, as
        `lib.C_Sign(...)` does."""
        lib, s, ckbytelist, CKR_OK = self.lib, self.s, self.L.ckbytelist, self.L.CKR_OK

        def body(n):
            for _ in range(n):
                out = ckbytelist()
                if (getattr(lib, init)(s, mechanism, key) != CKR_OK or getattr(lib, call)(s, data, out) != CKR_OK
                        or getattr(lib, call)(s, data, out) != CKR_OK):
                    raise Failed(call)
                bytes(out)
        return body

    def user_sized(self, init, call, mechanism, key, data, room):
        """user_keyed with the output's length known beforehand: Init, then
        one call into a new list of `room` bytes."""
        lib, s, ckbytelist, CKR_OK = self.lib, self.s, self.L.ckbytelist, self.L.CKR_OK

        def body(n):
            result = None
            for _ in range(n):
                out = ckbytelist(room)
                if getattr(lib, init)(s, mechanism, key) != CKR_OK or getattr(lib, call)(s, data, out) != CKR_OK:
                    raise Failed(call)
                result = bytes(out)
            return result
        return body

    def flat_sized(self, init, call, mechanism, key, data, room):
        lib, s, new_bytes = self.lib, self.s, self.ll.new_ckbytelist
        init, call = getattr(self.ll, "CPKCS11Lib_" + init), getattr(self.ll, "CPKCS11Lib_" + call)

        def body(n):
            out = None
            for _ in range(n):
                out = new_bytes(room)
                if init(lib, s, mechanism, key) or call(lib, s, data, out):
                    raise Failed(call.__name__)
            return out
        return body

    def user_encrypt_message(self, key, iv, data):
        """AES-GCM messages in one C_MessageEncryptInit (the batch's, ended
        by C_MessageEncryptFinal): per message, a new output list, the
        length query, then C_EncryptMessage, with one CK_GCM_MESSAGE_PARAMS
        record (the IV given, the tag written into its list); the ciphertext
        and the tag as bytes."""
        L, lib, s, CKR_OK = self.L, self.lib, self.s, self.L.CKR_OK
        ckbytelist = L.ckbytelist
        mechanism = self.gcm_message_mechanism
        params = L.CK_GCM_MESSAGE_PARAMS()
        iv_list, tag = ckbytelist(iv), ckbytelist(16)
        params.pIv, params.ulIvLen, params.pTag, params.ulTagBits = iv_list, len(iv), tag, 128

        def body(n):
            result = None
            if lib.C_MessageEncryptInit(s, mechanism, key) != CKR_OK:
                raise Failed("C_MessageEncryptInit")
            for _ in range(n):
                out = ckbytelist()
                if (lib.C_EncryptMessage(s, params, b"", data, out) != CKR_OK
                        or lib.C_EncryptMessage(s, params, b"", data, out) != CKR_OK):
                    raise Failed("C_EncryptMessage")
                result = bytes(out), bytes(tag)
            if lib.C_MessageEncryptFinal(s) != CKR_OK:
                raise Failed("C_MessageEncryptFinal")
            return result
        return body

    def flat_keyed(self, init, call, mechanism, key, data):
        lib, s, new_bytes = self.lib, self.s, self.ll.new_ckbytelist
        init, call = getattr(self.ll, "CPKCS11Lib_" + init), getattr(self.ll, "CPKCS11Lib_" + call)

        def body(n):
            for _ in range(n):
                out = new_bytes()
                if init(lib, s, mechanism, key) or call(lib, s, data, out) or call(lib, s, data, out):
                    raise Failed(call.__name__)
        return body

    def user_attributes(self, key):
        lib, s, empty_template, ckattrlist, CKR_OK = (self.lib, self.s, self.empty_template, self.L.ckattrlist,
                                                       self.L.CKR_OK)

        def body(n):
            for _ in range(n):
                t = ckattrlist(empty_template)
                if lib.C_GetAttributeValue(s, key, t) != CKR_OK or lib.C_GetAttributeValue(s, key, t) != CKR_OK:
                    raise Failed("C_GetAttributeValue")
                a = list(t)
                (a[0].GetNum(), a[1].GetNum(), a[2].GetBool(), a[3].GetString(), bytes(a[4]), bytes(a[5]),
                 a[6].GetNum(), bytes(a[7]))
        return body

    def flat_attributes(self, key):
        lib, s, empty_template, new_attrs = self.lib, self.s, self.empty_template, self.ll.new_ckattrlist
        get_attributes = self.ll.CPKCS11Lib_C_GetAttributeValue

        def body(n):
            for _ in range(n):
                t = new_attrs(empty_template)
                if get_attributes(lib, s, key, t) or get_attributes(lib, s, key, t):
                    raise Failed("C_GetAttributeValue")
        return body

    def user_search(self, template, expected, page_size=100):
        lib, s, ckulonglist, CKR_OK = self.lib, self.s, self.L.ckulonglist, self.L.CKR_OK

        def body(n):
            for _ in range(n):
                handles = []
                page = ckulonglist(page_size)
                if lib.C_FindObjectsInit(s, template) != CKR_OK:
                    raise Failed("C_FindObjectsInit")
                while True:
                    if lib.C_FindObjects(s, page) != CKR_OK:
                        raise Failed("C_FindObjects")
                    handles += page
                    if len(page) < page_size:
                        break
                if lib.C_FindObjectsFinal(s) != CKR_OK or len(handles) != expected:
                    raise Failed("search found %d" % len(handles))
        return body

    def flat_search(self, template, expected, page_size=100):
        lib, s, new_ulongs, size = self.lib, self.s, self.ll.new_ckulonglist, self.ll.ckulonglist_size
        find_init, find, find_final = (self.ll.CPKCS11Lib_C_FindObjectsInit, self.ll.CPKCS11Lib_C_FindObjects,
                                       self.ll.CPKCS11Lib_C_FindObjectsFinal)

        def body(n):
            for _ in range(n):
                total = 0
                page = new_ulongs(page_size)
                if find_init(lib, s, template):
                    raise Failed("C_FindObjectsInit")
                while True:
                    if find(lib, s, page):
                        raise Failed("C_FindObjects")
                    got = size(page)
                    total += got
                    if got < page_size:
                        break
                if find_final(lib, s) or total != expected:
                    raise Failed("search found %d" % total)
        return body


CONTENDERS = ("limit", "helpers", "proxy", "flat", "python-pkcs11")


def checked(c, run, n, name, who):
    ns = run(n)
    if ns < 0:
        raise Failed("%s (%s): a call returned 0x%x" % (name, who, c.bench_last_rv()))
    return ns


def measure(c, operations, rounds, seconds):
    """Median ns per operation of each contender; the contenders take turns
    within each round, and the order rotates from one round to the next."""
    results = []
    for name, runs in operations:
        # Iterations for about `seconds` of the limit, from a short probe.
        n = 1
        while True:
            ns = checked(c, runs["limit"], n, name, "limit")
            if ns > seconds * 1e9 / 10 or n >= 1 << 22:
                break
            n *= 4
        n = max(1, int(n * seconds * 1e9 / max(ns, 1)))
        who = [w for w in CONTENDERS if w in runs]
        for w in who[1:]:
            checked(c, runs[w], max(1, n // 10), name, w)  # warm-up
        per = {w: [] for w in who}
        for r in range(rounds):
            order = who[r % len(who):] + who[:r % len(who)]
            for w in order:
                per[w].append(checked(c, runs[w], n, name, w) / n)
        results.append((name, n, {w: statistics.median(v) for w, v in per.items()}))
    return results


def peak_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


MEMORY_OPERATIONS = ("SHA-256 digest 1 MiB (bytes)", "AES-256-CBC-PAD encrypt 1 MiB",
                     "nss: AES-256-GCM message encrypt 1 MiB", "nss: AES-256-GCM C_Encrypt 1 MiB")


def picked(only):
    """The names of the operations --only picks (all without it)."""
    names = SOFTHSM_OPERATIONS + NSS_OPERATIONS + FAKE_OPERATIONS
    return [name for name in names if not only or any(text in name for text in only)]


def operations_of(bench, tmp, names, peers=None, objects=1000):
    """The operations named, each provider they need set up (SoftHSM2's
    token in `tmp`), in the order of the tables."""
    operations = []
    if any(name in SOFTHSM_OPERATIONS for name in names):
        operations += bench.softhsm_operations(*bench.setup_softhsm(tmp, peers, objects=objects))
    if any(name in NSS_OPERATIONS for name in names):
        operations += bench.nss_operations(bench.setup_nss())
    if any(name in FAKE_OPERATIONS for name in names):
        operations += bench.fake_operations()
    return [op for op in operations if op[0] in names]


def memory_child(bench, spec, peers):
    """Runs one 1 MiB operation once in a fresh process (inputs made, not
    yet run) and prints the growth of the peak resident set over that run:
    the output, the provider's own buffers, and whatever copies the
    contender makes."""
    op, who = spec.rsplit(":", 1)
    with tempfile.TemporaryDirectory(prefix="bench-softhsm-") as tmp:
        run = dict(operations_of(bench, tmp, [op], peers if who == "python-pkcs11" else None, objects=0))[op][who]
        with open("/proc/self/clear_refs", "w") as f:   # resets the peak to the current resident set
            f.write("5")
        before = peak_rss_kib()
        if checked(bench.c, run, 1, op, who) < 0:
            raise Failed(op)
        print(peak_rss_kib() - before)


def memory(results):
    """The peak resident growth of each 1 MiB operation measured, for each
    of its contenders, each run in a process of its own."""
    out = []
    for op, _, r in results:
        if op not in MEMORY_OPERATIONS:
            continue
        row = {}
        for who in (w for w in CONTENDERS if w in r):
            p = subprocess.run([sys.executable] + sys.argv + ["--memory", "%s:%s" % (op, who)],
                               capture_output=True, text=True)
            row[who] = int(p.stdout.split()[-1]) if p.returncode == 0 and p.stdout.split() else None
        out.append((op, row))
    return out


def main():
    args = parse_args()
    if not args.malloc_default:
        fixed_malloc_thresholds()
    peers = os.path.abspath(args.peers) if args.peers and os.path.isdir(args.peers) else None
    bench = Bench(os.path.abspath(args.build), args.softhsm, args.nss)
    if args.memory:
        memory_child(bench, args.memory, peers)
        return
    names = picked(args.only)
    if not names:
        raise Failed("--only picks none of the operations: %s" % "; ".join(
            SOFTHSM_OPERATIONS + NSS_OPERATIONS + FAKE_OPERATIONS))
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="bench-softhsm-") as tmp:
        results = measure(bench.c, operations_of(bench, tmp, names, peers), args.rounds, args.seconds)
    who_all = [w for w in CONTENDERS if any(w in r for _, _, r in results)]
    width = max(len(name) for name, _, _ in results)
    print("%d rounds, median ns per operation, ratio to the limit in brackets; limit: C through the function list;"
          " malloc thresholds %s" % (args.rounds, "glibc's dynamic ones" if args.malloc_default else "fixed"))
    print("%-*s %8s" % (width, "operation", "n/round") + "".join(" %22s" % w for w in who_all))
    for name, n, r in results:
        cells = ["%13.0f (%6.3f)" % (r[w], r[w] / r["limit"]) if w in r else "%22s" % "-" for w in who_all]
        print("%-*s %8d " % (width, name, n) + " ".join(cells))
    for note in bench.notes:
        print(note)
    for name, n, r in results:
        if name.startswith("fake:"):
            print("binding cost per operation, %s: %.0f ns" % (name[6:], r["flat"] - r["limit"]))
    print("peak resident memory growth over one operation, KiB (the output is 1024 KiB):")
    peaks = memory(results)
    for op, row in peaks:
        print("%-*s" % (width, op) + "".join(" %s=%s" % item for item in row.items()))
    write_results(args, load_before, results, who_all, peaks, bench.notes)


def versions():
    """The software the figures depend on, as far as it can be found."""
    import platform
    found = ["CPython %s" % platform.python_version()]
    for package, name in (("softhsm2", "SoftHSM2"), ("libnss3", "NSS")):
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                                 text=True, timeout=30).stdout
            if out:
                found.append("%s %s" % (name, out.split("-")[0].split(":")[-1]))
        except OSError:
            pass
    try:
        from importlib.metadata import version
        found.append("python-pkcs11 %s" % version("python-pkcs11"))
    except Exception:
        pass
    return ", ".join(found)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return os.uname().machine


def target_cell(name, r):
    cells = []
    for who, limit in TARGETS.get(name, []):
        if who in r:
            met = r[who] / r["limit"] <= limit
            cells.append("%s≤ %s (%s)" % ("" if who == "helpers" else who + " ", limit, "met" if met else "not met"))
    return "; ".join(cells) or "–"


def write_results(args, load_before, results, who_all, peaks, notes=()):
    """The run as Markdown (args.results): what ran where, then the table as
    bench/README.md shows it, the binding's cost and the peaks."""
    lines = ["## bench/run.py, %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "",
             "`bench/run.py %s`: %s, %d CPUs, load average %.2f before and %.2f after; %s; %d rounds, median ns "
             "per operation, ratio to the limit in brackets, malloc thresholds %s; \"target\" is the helpers' "
             "unless it names the contender." % (
                 " ".join(sys.argv[1:]), cpu_model(), os.cpu_count(), load_before, os.getloadavg()[0],
                 versions(), args.rounds, "glibc's dynamic ones" if args.malloc_default else "fixed"), "",
             "| operation | n/round | " + " | ".join(w + (" ns" if w == "limit" else "") for w in who_all)
             + " | target |",
             "|---|---|" + "---|" * (len(who_all) + 1)]
    for name, n, r in results:
        cells = ["%.0f" % r[w] if w == "limit" else "%.0f (%.3f)" % (r[w], r[w] / r["limit"]) if w in r else "–"
                 for w in who_all]
        lines.append("| %s | %d | %s | %s |" % (name, n, " | ".join(cells), target_cell(name, r)))
    lines.append("")
    lines.extend(notes)
    for name, n, r in results:
        if name.startswith("fake:"):
            lines.append("Binding cost per operation, %s: %.0f ns (flat less limit)." % (
                name[6:], r["flat"] - r["limit"]))
    for op, row in peaks:
        lines.append("Peak resident growth over one operation, %s, KiB: %s." % (
            op, ", ".join("%s %s" % item for item in row.items())))
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("results: %s" % args.results)


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        sys.exit("benchmark failed: %s" % e)
