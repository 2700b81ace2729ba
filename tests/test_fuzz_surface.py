"""The whole-surface fuzz (tests/fuzz_surface.py) as part of the suite: every
flat function of the module with hostile arguments, wrong argument counts
and deleted objects, each case in a forked child.

The fuzz runs a fixed number of cases of its fixed order, the same on any
machine and in every pass: PKCS11_FUZZ_CASES sets it (default CASES),
PKCS11_FUZZ_SEED picks another deterministic order of cases within each
function. The functions are dealt to SHARDS tests, so that parallel
workers share the work."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from support.processes import provider_dir, python_path
from support.surface import functions


HERE = pathlib.Path(__file__).parent
# At least what 180 seconds covered under the sanitizers when the fuzz ran on a
# time budget (see docs/testing.md).
CASES = 12000
SHARDS = 2

pytestmark = pytest.mark.fuzz


def budget():
    return int(os.environ.get("PKCS11_FUZZ_CASES") or CASES)


@pytest.mark.parametrize("shard", range(SHARDS))
def test_every_function_survives_hostile_arguments(tmp_path, shard):
    provider_dir()      # skips without the test providers
    out = tmp_path / "summary.json"
    env = dict(os.environ)
    env["PYTHONPATH"] = python_path(env)
    command = [sys.executable, str(HERE / "fuzz_surface.py"), "--cases", str(budget()),
               "--shard", "%d/%d" % (shard, SHARDS), "--seed", os.environ.get("PKCS11_FUZZ_SEED", "0"),
               "--json", str(out)]
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=3600)
    assert out.exists(), "the fuzz did not finish (status %d):\n%s" % (result.returncode, result.stderr[-4000:])
    summary = json.loads(out.read_text())
    # The functions take turns, so even a small budget reaches all of them;
    # the shards together cover every function.
    assert summary["functions"] >= len(functions()) // SHARDS, summary
    assert summary["covered"] == summary["functions"], result.stdout[-4000:]
    assert summary["ran"] == summary["planned"], summary
    if summary["failed"]:
        import fuzz_surface
        pytest.fail(fuzz_surface.format_summary(summary), pytrace=False)
