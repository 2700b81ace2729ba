"""The concurrent path under threads (scripts/bench.sh --threads, or
python bench/threads.py --build build/bench):

- signatures per second with 1, 2, 4 and 8 threads, each thread with a
  session of its own: on the slow test provider (a 5 ms sleep per call) and
  on SoftHSM2 (RSA-2048, CKM_SHA256_RSA_PKCS over 64 bytes), through
  CPKCS11Lib, ConcurrentCPKCS11Lib and, for SoftHSM2, C threads (limit.c's
  loop called through ctypes, which lets go of the interpreter lock: the
  ceiling), with the errors each met;
- the longest pause of a thread that only counts while another generates an
  RSA-3072 key pair;
- one thread's cost per operation, plain beside concurrent.
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402  (the benchmark's SoftHSM2 set-up and C loops)

THREADS = (1, 2, 4, 8)


def rate(count, body, seconds):
    """Runs body(i, stop) in `count` threads for `seconds`; each returns
    (operations, errors). Total operations per second and errors."""
    results = [None] * count
    stop = threading.Event()
    start = threading.Barrier(count + 1)

    def worker(i):
        start.wait()
        results[i] = body(i, stop)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    return sum(r[0] for r in results) / elapsed, sum(r[1] for r in results)


def python_signer(L, lib, sessions, key, data):
    mech = L.CK_MECHANISM()
    mech.mechanism = L.CKM_SHA256_RSA_PKCS

    def body(i, stop):
        done = errors = 0
        session = sessions[i]
        while not stop.is_set():
            out = L.ckbytelist(256)
            if lib.C_SignInit(session, mech, key) or lib.C_Sign(session, data, out):
                errors += 1
            else:
                bytes(out)
                done += 1
        return done, errors
    return body


def c_signer(bench, fl, sessions, key, data):
    import ctypes

    def body(i, stop):
        done = errors = 0
        while not stop.is_set():
            ns = bench.c.bench_sign(fl, ctypes.c_ulong(sessions[i].value()), ctypes.c_ulong(0x40), ctypes.c_ulong(key.value()),
                                    data, len(data), 20)
            if ns < 0:
                errors += 1
            else:
                done += 20
        return done, errors
    return body


PEER = r"""
import os, sys
sys.path.insert(0, os.environ["PEERS"])
sys.path.insert(0, os.environ["BENCH"])
import pkcs11
from pkcs11 import KeyType, Mechanism as M, ObjectClass as OC
from threads import longest_pause, rate
lib = pkcs11.lib(os.environ["SOFTHSM"])
token = lib.get_token(token_label=os.environ["LABEL"])
threads, seconds, what = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
with token.open(rw=True, user_pin=os.environ["PIN"]) as first:
    if what == "pause":
        print(*longest_pause(lambda: first.generate_keypair(KeyType.RSA, 3072, store=False)))
        sys.exit(0)
    first.generate_keypair(KeyType.RSA, 2048, store=False, label="peer rsa")
    keys = [token.open(user_pin=None).get_key(object_class=OC.PRIVATE_KEY, label="peer rsa")
            for _ in range(threads)]
    data = os.urandom(64)

    def sign(i, stop):
        done = errors = 0
        while not stop.is_set():
            try:
                keys[i].sign(data, mechanism=M.SHA256_RSA_PKCS)
                done += 1
            except Exception:
                errors += 1
        return done, errors

    print(*rate(threads, sign, seconds))
"""


def peer(peers, softhsm, threads, seconds, what="sign"):
    """python-pkcs11 in a process of its own (it initialises the provider
    without OS locking, and may bring its process down): (result, errors)
    or the way its process ended."""
    import subprocess
    env = dict(os.environ, PEERS=peers, BENCH=HERE, SOFTHSM=softhsm, LABEL=run.LABEL, PIN=run.USER_PIN)
    try:
        out = subprocess.run([sys.executable, "-c", PEER, str(threads), str(seconds), what], env=env,
                             capture_output=True, text=True, timeout=seconds * 4 + 60)
    except subprocess.TimeoutExpired:
        return "hung"
    if out.returncode:
        last = (out.stderr.strip().splitlines() or ["signal %d" % -out.returncode])[-1]
        return "failed: %s" % (last if out.returncode > 0 else "signal %d" % -out.returncode)
    a, b = out.stdout.split()
    return float(a), float(b)


def longest_pause(generate):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0002)

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.05)
    t0 = time.perf_counter()
    generate()
    took = time.perf_counter() - t0
    stop.set()
    counter.join()
    return max(b - a for a, b in zip(ticks, ticks[1:])), took


def per_call(body, rounds=7, n=2000):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        body(n)
        times.append((time.perf_counter_ns() - t0) / n)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the SoftHSM2 rates (median)")
    parser.add_argument("--part", action="append", choices=["rates", "pause", "single"],
                        help="only these parts (repeatable); all by default")
    parser.add_argument("--peers", help="where python-pkcs11 is installed (scripts/bench.sh: build/bench-peers)")
    parser.add_argument("--results", default=os.path.join(run.RESULTS, "threads.md"),
                        help="Markdown file the output is also written to (default: build/bench-results/threads.md)")
    args = parser.parse_args()
    # Everything printed also goes to the results file, under a heading that
    # says when and how the run was made.
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    results = open(args.results, "w")
    results.write("## bench/threads.py, %s\n\n`bench/threads.py %s`; %s\n\n" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), " ".join(sys.argv[1:]), run.versions()))
    sys.stdout = Tee(sys.stdout, results)
    try:
        measure_all(args)
    finally:
        sys.stdout = sys.stdout.streams[0]
        results.close()
        print("results: %s" % args.results)


class Tee:
    def __init__(self, *streams):
        self.streams = streams

    def write(self, text):
        for stream in self.streams:
            stream.write(text)

    def flush(self):
        for stream in self.streams:
            stream.flush()


def measure_all(args):
    bench = run.Bench(args.build)
    L = bench.L
    template, mechanism = bench.helpers.template, bench.helpers.mechanism
    print("machine: %s, %d cores, load average %s" % (os.uname().machine, os.cpu_count(),
                                                      " ".join("%.2f" % x for x in os.getloadavg())))
    with tempfile.TemporaryDirectory() as tmp:
        lib, fl, s, aes, pub, priv, _ = bench.setup_softhsm(tmp, objects=0)
        clib = L.ConcurrentCPKCS11Lib()
        clib.Duplicate(lib)
        slots = L.ckulonglist()
        lib.C_GetSlotList(True, slots)
        info = L.CK_SESSION_INFO()
        lib.C_GetSessionInfo(s, info)
        sessions = []
        for _ in range(max(THREADS)):
            h = L.CK_SESSION_HANDLE()
            run.ok(lib.C_OpenSession(info.slotID, L.CKF_SERIAL_SESSION, h), "C_OpenSession")
            sessions.append(h)
        data = os.urandom(64)

        parts = set(args.part or ["rates", "pause", "single"])
        # The slow provider: 5 ms per call.
        slow_path = os.path.join(args.build, "tests", "providers", "libslow_provider.so")
        import ctypes
        slow = ctypes.CDLL(slow_path)
        slow.slow_reset.argtypes = [ctypes.c_ulong]
        if "rates" in parts:
            rates_part(args, bench, L, lib, clib, fl, sessions, priv, data, slow, slow_path)
        if "pause" in parts:
            pause_part(args, bench, L, lib, clib, s, template, mechanism)
        if "single" in parts:
            single_part(L, lib, clib, s, aes, priv, data, mechanism)
        print("\nload average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))


def rates_part(args, bench, L, lib, clib, fl, sessions, priv, data, slow, slow_path):
    print("\n## signatures per second, 1 2 4 8 threads (errors)\n")
    print("| provider | binding | " + " | ".join("%d" % n for n in THREADS) + " | 8 / 1 |")
    print("|---|---|" + "---|" * (len(THREADS) + 1))
    for cls in (L.CPKCS11Lib, L.ConcurrentCPKCS11Lib):
        slib = cls()
        run.ok(slib.Load(slow_path), "Load slow")
        ss = []
        for _ in range(max(THREADS)):
            h = L.CK_SESSION_HANDLE()
            slib.C_OpenSession(1, L.CKF_SERIAL_SESSION, h)
            ss.append(h)
        slow.slow_reset(5000)
        rates = [rate(n, python_signer(L, slib, ss, L.CK_OBJECT_HANDLE(), data), args.seconds) for n in THREADS]
        slow.slow_reset(0)
        slib.Unload()
        print("| slow test provider, 5 ms | %s | %s | %.2f |" % (
            cls.__name__, " | ".join("%.0f (%d)" % r for r in rates), rates[-1][0] / rates[0][0]))
    # Interleaved: every binding at one thread count in turn, several
    # rounds, the median of each (the machine is shared).
    bindings = [("CPKCS11Lib", python_signer(L, lib, sessions, priv, data)),
                ("ConcurrentCPKCS11Lib", python_signer(L, clib, sessions, priv, data)),
                ("C threads (ceiling)", c_signer(bench, fl, sessions, priv, data))]
    results = {name: {} for name, _ in bindings}
    for n in THREADS:
        runs = {name: [] for name, _ in bindings}
        for _ in range(args.rounds):
            for name, body in bindings:
                runs[name].append(rate(n, body, args.seconds))
        for name, _ in bindings:
            results[name][n] = (statistics.median(r[0] for r in runs[name]), sum(r[1] for r in runs[name]))
    for name, _ in bindings:
        rates = [results[name][n] for n in THREADS]
        print("| SoftHSM2 RSA-2048 | %s | %s | %.2f |" % (
            name, " | ".join("%.0f (%d)" % r for r in rates), rates[-1][0] / rates[0][0]))
        print("|  | 2 / 1 | %.2f |" % (rates[1][0] / rates[0][0]))
    if args.peers:
        cells = []
        for n in THREADS:
            got = peer(args.peers, bench.softhsm, n, args.seconds)
            cells.append("%.0f (%d)" % got if isinstance(got, tuple) else got)
        print("| SoftHSM2 RSA-2048 | python-pkcs11 | %s | |" % " | ".join(cells))


def pause_part(args, bench, L, lib, clib, s, template, mechanism):
    print("\n## longest pause of a counting thread during RSA-3072 key generation\n")
    for cls_lib in (lib, clib):
        pauses = []
        for _ in range(3):
            def generate():
                hp, hq = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
                run.ok(cls_lib.C_GenerateKeyPair(
                    s, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
                    template({L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 3072, L.CKA_VERIFY: True}),
                    template({L.CKA_TOKEN: False, L.CKA_SIGN: True}), hp, hq), "C_GenerateKeyPair")
            pauses.append(longest_pause(generate))
        print("| %s | %s |" % (type(cls_lib).__name__, ", ".join("%.1f ms (of %.0f ms)" % (p * 1e3, t * 1e3)
                                                                  for p, t in pauses)))
    if args.peers:
        got = [peer(args.peers, bench.softhsm, 1, 0, "pause") for _ in range(3)]
        print("| python-pkcs11 | %s |" % ", ".join("%.1f ms (of %.0f ms)" % (g[0] * 1e3, g[1] * 1e3)
                                                 if isinstance(g, tuple) else g for g in got))


def single_part(L, lib, clib, s, aes, priv, data, mechanism):
    print("\n## one thread, ns per operation\n")
    big = os.urandom(1 << 20)
    iv = L.ckbytelist(bytes(16))

    def ops(lib_):
        def session_info(n):
            inf = L.CK_SESSION_INFO()
            for _ in range(n):
                lib_.C_GetSessionInfo(s, inf)

        def random32(n):
            for _ in range(n):
                out = L.ckbytelist(32)
                lib_.C_GenerateRandom(s, out)
                bytes(out)

        def sign(n):
            mech = mechanism(L.CKM_SHA256_RSA_PKCS)
            for _ in range(n):
                out = L.ckbytelist(256)
                lib_.C_SignInit(s, mech, priv)
                lib_.C_Sign(s, data, out)
                bytes(out)

        def aes1m(n):
            mech = L.CK_MECHANISM()
            mech.mechanism = L.CKM_AES_CBC_PAD
            mech.pParameter, mech.ulParameterLen = iv, 16
            for _ in range(n):
                out = L.ckbytelist()
                lib_.C_EncryptInit(s, mech, aes)
                lib_.C_Encrypt(s, big, out)
                lib_.C_Encrypt(s, big, out)
                bytes(out)
        return [("C_GetSessionInfo", session_info, 20000), ("random 32 B", random32, 20000),
                ("RSA-2048 sign", sign, 200), ("AES-256-CBC-PAD 1 MiB", aes1m, 20)]

    print("| operation | CPKCS11Lib | ConcurrentCPKCS11Lib | difference |")
    print("|---|---|---|---|")
    for (name, plain, n), (_, conc, _) in zip(ops(lib), ops(clib)):
        a, b = [], []
        for _ in range(9):      # interleaved rounds
            a.append(per_call(plain, rounds=1, n=n))
            b.append(per_call(conc, rounds=1, n=n))
        pa, pb = statistics.median(a), statistics.median(b)
        print("| %s | %.0f ns | %.0f ns | %+.0f ns (%+.1f %%) |" % (name, pa, pb, pb - pa, 100 * (pb - pa) / pa))


if __name__ == "__main__":
    main()
