"""The wheel and the sdist: scripts/check-packaging.sh builds the sdist, the
wheel from it, and installs the wheel into a fresh environment where the
package imports with its stubs and the inspector runs. One build each."""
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
    pytest.importorskip("build", reason="the `build` package is in the package's test extra (pip install .[test])")
    env = dict(os.environ, VIRTUAL_ENV=os.environ.get("VIRTUAL_ENV") or sys.prefix,
               PATH=os.pathsep.join([str(pathlib.Path(sys.executable).parent), os.environ["PATH"]]))
    env.pop("PYTHONPATH", None)
    out = subprocess.run(["bash", str(SCRIPT)], capture_output=True, text=True, env=env, timeout=900)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "packaging checks passed" in out.stdout
