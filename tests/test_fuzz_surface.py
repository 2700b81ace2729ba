"""The whole-surface fuzz (tests/fuzz_surface.py) as part of the suite: every
flat function of the module with hostile arguments, wrong argument counts
and deleted objects, each case in a forked child, for a time budget.

PKCS11_FUZZ_SECONDS sets the budget (default 180 s under the sanitizer
build, 60 s otherwise); PKCS11_FUZZ_SEED picks another deterministic order
of cases within each function."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from support.processes import provider_dir, python_path
from support.surface import functions


HERE = pathlib.Path(__file__).parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def budget():
    return float(os.environ.get("PKCS11_FUZZ_SECONDS") or (180 if UNDER_ASAN else 60))


def test_every_function_survives_hostile_arguments(tmp_path):
    provider_dir()      # skips without the test providers
    out = tmp_path / "summary.json"
    env = dict(os.environ)
    env["PYTHONPATH"] = python_path(env)
    command = [sys.executable, str(HERE / "fuzz_surface.py"), "--seconds", str(budget()),
               "--seed", os.environ.get("PKCS11_FUZZ_SEED", "0"), "--json", str(out)]
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=budget() + 600)
    assert out.exists(), "the fuzz did not finish (status %d):\n%s" % (result.returncode, result.stderr[-4000:])
    summary = json.loads(out.read_text())
    # The functions take turns, so even a short budget reaches all of them.
    assert summary["covered"] == summary["functions"] == len(functions()), result.stdout[-4000:]
    if summary["failed"]:
        import fuzz_surface
        pytest.fail(fuzz_surface.format_summary(summary), pytrace=False)
