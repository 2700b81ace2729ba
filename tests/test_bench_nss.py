"""The benchmark's rows on NSS's soft token (bench/run.py, `nss:`), set up
and run as the benchmark runs them, in a child process: the soft token
loaded once by the module and opened by the limit (bench/limit.c, built
with the test providers), the session and key shared, and every contender
of every row making the AES-GCM output that cryptography makes for the same
key, IV and plaintext. Nothing is timed."""
import json
import textwrap

import pytest

from support.processes import TESTS, provider_dir, run_python

BENCH = TESTS.parent / "bench"

ROWS = r"""
import json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
build, bench_dir, module_initialises = ARGS
sys.path.insert(0, bench_dir)
import run
from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll

bench = run.Bench(build)
nss = bench.setup_nss(module_initialises)
operations = bench.nss_operations(nss)
aead = AESGCM(nss.value)
rows = {}
for name, runs in operations:
    expected = aead.encrypt(nss.iv, nss.inputs[name], None)
    row = rows[name] = {}
    for who, timed_run in runs.items():
        run.checked(bench.c, timed_run, 2, name, who)   # raises when a call did not return CKR_OK
        if who == "limit":
            data, tag = bench.limit_output()
            made = data + tag if "message" in name else data
        else:
            made = nss.bodies[name][who](1)
            if who == "flat":   # the flat functions' list, as it was left
                made = bytes(ll.ckbytelist___getslice__(made, 0, ll.ckbytelist_size(made)))
            elif who == "helpers":   # a Sealed, with the IV given
                made = made.ciphertext + made.tag if made.iv == nss.iv else None
            elif "message" in name:   # the ciphertext and the record's tag
                made = made[0] + made[1]
        row[who] = made == expected
print(json.dumps({"rows": rows, "notes": bench.notes,
                  "message methods": hasattr(L.CPKCS11Lib, "C_EncryptMessage"),
                  "encrypt_message": hasattr(bench.helpers, "encrypt_message")}))
"""


# The soft token initialised by the module's LoadWithReserved, or by the
# limit before the module's Load (a build without LoadWithReserved).
@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("module_initialises", [True, False], ids=["LoadWithReserved", "limit"])
def test_every_nss_row_makes_the_aes_gcm_of_cryptography(module_initialises):
    build = provider_dir().parent.parent
    if not (build / "bench" / "libbench_limit.so").exists():
        pytest.fail("%s has no bench/libbench_limit.so; rebuild the test providers" % build)
    args = (str(build), str(BENCH), module_initialises)
    result = run_python(textwrap.dedent(ROWS).replace("ARGS", repr(args)), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    out = json.loads(result.stdout)
    rows = out["rows"]
    message_rows = [name for name in rows if "message" in name]
    assert len(message_rows) == 4 and len(rows) == 6
    # Every contender there is made the right output; a column is left out
    # only when the build lacks what it calls, and then a note says so.
    assert all(all(row.values()) for row in rows.values()), rows
    for name, row in rows.items():
        expected = {"limit"}
        if name in message_rows:
            expected |= {"proxy"} if out["message methods"] else set()
            expected |= {"helpers"} if out["encrypt_message"] else set()
        else:
            expected |= {"proxy", "flat"}
        assert set(row) == expected, name
    assert len(out["notes"]) == (not out["message methods"]) + (not out["encrypt_message"])
