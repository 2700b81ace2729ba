"""Instructions per small operation, counted by callgrind: a figure that does
not depend on the machine's load, for the binding's own cost.

    python bench/instructions.py --build BUILD_DIR [--count 2000] [OPERATION ...]

BUILD_DIR is a Release build made with -DPKCS11_LOWLEVEL_BUILD_TESTS=ON and
-DPKCS11_LOWLEVEL_BUILD_BENCH=ON (as for run.py). The driver starts one
callgrind process that sets up a throwaway SoftHSM2 token, then runs each
operation COUNT times as the key function of a call of sorted(): callgrind
counts only inside that builtin (builtin_sorted) and writes one
profile per operation, so set-up, imports and the other operations stay out
of every figure. Prints instructions per operation (the loop's own few
dozen bytecodes included)."""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def operations(bench, tmp):
    """(name, body(n)) for each small operation, on a set-up token."""
    import run
    L, ll = bench.L, bench.ll
    lib, fl, s, aes, pub, priv, peer = bench.setup_softhsm(tmp, objects=0)
    loops = run.Loops(bench, lib, s)
    concurrent = L.ConcurrentCPKCS11Lib()         # the same provider, calls without the interpreter lock
    concurrent.Duplicate(lib)
    concurrent_loops = run.Loops(bench, concurrent, s)
    full32 = L.ckbytelist(os.urandom(32))

    def making(make):
        """n objects made with make()."""
        def body(n):
            for _ in range(n):
                make()
        return body

    def bytes32(n):
        for _ in range(n):
            bytes(full32)

    def empty_loop(n):
        for _ in range(n):
            pass

    return [
        ("empty_loop", empty_loop),
        ("session_info", loops.user_session_info()),
        ("session_info_flat", loops.flat_session_info()),
        ("session_info_concurrent", concurrent_loops.user_session_info()),
        ("random32", loops.user_random(32)),
        ("random32_concurrent", concurrent_loops.user_random(32)),
        ("digest64", loops.user_digest(os.urandom(64))),
        ("attributes8", loops.user_attributes(pub)),
        ("construct_bytelist", making(L.ckbytelist)),
        ("construct_bytelist_flat", making(ll.new_ckbytelist)),
        ("construct_holder", making(L.CK_SESSION_HANDLE)),
        ("construct_attribute", making(L.CK_ATTRIBUTE_SMART)),
        ("bytes32", bytes32),
    ]


def child(args):
    sys.path.insert(0, HERE)
    import run
    bench = run.Bench(args.build, args.softhsm)
    with tempfile.TemporaryDirectory() as tmp:
        chosen = [(name, body) for name, body in operations(bench, tmp) if not args.operations
                  or name in args.operations or name == "empty_loop"]
        for name, body in chosen:
            body(10)   # caches warm, lazy imports done

            print("operation", name, flush=True)
            sorted((args.count,), key=body)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--softhsm", default=os.environ.get("SOFTHSM2_LIB"))
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--keep", help="directory that keeps the profiles (for callgrind_annotate)")
    p.add_argument("--results", help="Markdown file the counts are written to "
                   "(default: build/bench-results/instructions.md)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("operations", nargs="*")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.child:
        return child(args)
    with tempfile.TemporaryDirectory() as tmp:
        out = args.keep or tmp
        os.makedirs(out, exist_ok=True)
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=builtin_sorted",
               "--dump-after=builtin_sorted", "--callgrind-out-file=%s/cg.%%p" % out, sys.executable, __file__, "--child",
               "--build", args.build, "--count", str(args.count)] + (["--softhsm", args.softhsm] if args.softhsm else [])
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(cmd + args.operations, env=env, capture_output=True, text=True)
        names = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith("operation ")]
        if proc.returncode:
            sys.exit(proc.stdout + proc.stderr)
        dumps = sorted(glob.glob(os.path.join(out, "cg.*.*")), key=lambda f: int(f.rsplit(".", 1)[1]))
        counts = []
        for dump in dumps:
            with open(dump) as f:
                counts.append(next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:"))))
        # Set-up sorts too (imports, SoftHSM2's set-up): the operations come last.
        if len(counts) < len(names):
            sys.exit("%d profiles for %d operations" % (len(counts), len(names)))
        counts = counts[len(counts) - len(names):]
        loop = counts[names.index("empty_loop")] / args.count
        print("%-26s %12s %14s" % ("operation", "instructions", "without loop"))
        rows = []
        for name, total in zip(names, counts):
            per = total / args.count
            print("%-26s %12.0f %14.0f" % (name, per, per - loop))
            rows.append("| %s | %.0f | %.0f |" % (name, per, per - loop))
    sys.path.insert(0, HERE)
    import run
    results = args.results or os.path.join(run.RESULTS, "instructions.md")
    os.makedirs(os.path.dirname(os.path.abspath(results)), exist_ok=True)
    with open(results, "w") as f:
        f.write("## bench/instructions.py, %s\n\n`bench/instructions.py %s`; %s; instructions per operation, "
                "callgrind, %d operations each\n\n| operation | instructions | without loop |\n|---|---|---|\n%s\n"
                % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), " ".join(sys.argv[1:]), run.versions(),
                   args.count, "\n".join(rows)))
    print("results: %s" % results)


if __name__ == "__main__":
    main()
