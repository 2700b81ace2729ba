"""The wheel and the sdist: scripts/check-packaging.sh builds the sdist, the
wheel from it, repairs the wheel to its manylinux tag (auditwheel), checks
both as an index would (`auditwheel show`, `twine check --strict`), and
installs the repaired wheel into a fresh environment where the package
imports with its stubs, the inspector runs and the tour runs on a
throwaway SoftHSM2 token. One build each."""
import os
import pathlib
import subprocess
import sys

import pytest


pytestmark = pytest.mark.tooling


SCRIPT = pathlib.Path(__file__).parent.parent / "scripts" / "check-packaging.sh"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="packaging is checked in the plain run; the sanitizer run checks memory")
def test_sdist_and_wheel_build_install_and_import():
    for tool in ("build", "auditwheel", "twine"):
        pytest.importorskip(tool, reason="%s is in the package's test extra (pip install .[test])" % tool)
    env = dict(os.environ, VIRTUAL_ENV=os.environ.get("VIRTUAL_ENV") or sys.prefix,
               PATH=os.pathsep.join([str(pathlib.Path(sys.executable).parent), os.environ["PATH"]]))
    env.pop("PYTHONPATH", None)
    out = subprocess.run(["bash", str(SCRIPT)], capture_output=True, text=True, env=env, timeout=900)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "packaging checks passed" in out.stdout
    repaired = [line for line in out.stdout.splitlines() if line.endswith(".whl") and "/wheelhouse/" in line]
    assert len(repaired) == 1 and "-manylinux_" in repaired[0], out.stdout
    assert "== the tour, from the installed wheel" in out.stdout, out.stdout
