"""The type stubs shipped with the package: mypy's stubtest finds them
complete and true to the built module, the examples pass mypy --strict
against them, and they reject what the module rejects (a plain list where
the module writes into its own list, a str PIN)."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import pkcs11_lowlevel

from support.processes import BUILD


pytestmark = pytest.mark.tooling


ROOT = pathlib.Path(__file__).parent.parent
PACKAGE = pathlib.Path(pkcs11_lowlevel.__file__).parent

pytest.importorskip("mypy", reason="mypy is in the package's test extra (pip install .[test])")


def mypy(*args, tmp_path):
    env = dict(os.environ)
    if BUILD:
        # A build tree: mypy finds the stubs there. An installed package it
        # finds by itself (and refuses site-packages on MYPYPATH).
        env["MYPYPATH"] = BUILD
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [BUILD, env.get("PYTHONPATH")]))
    # mypy's cache outlives the run, one per interpreter and test (tests may
    # run at once): what did not change is not analysed again. mypy checks
    # each cached file against its source.
    env["MYPY_CACHE_DIR"] = str(ROOT / "build" / "mypy-cache" / ("%d.%d" % sys.version_info[:2]) / tmp_path.name)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=600)


def test_stubs_are_shipped_beside_the_module():
    for name in ("LowLevel.pyi", "_LowLevel.pyi", "py.typed"):
        assert (PACKAGE / name).exists(), name


def test_stubtest_finds_the_stubs_complete_and_true(tmp_path):
    out = mypy("mypy.stubtest", "pkcs11_lowlevel.LowLevel", "pkcs11_lowlevel._LowLevel", tmp_path=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_examples_pass_mypy_strict(tmp_path):
    out = mypy("mypy", "--strict", str(ROOT / "examples"), tmp_path=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stubs_reject_what_the_module_rejects(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from pkcs11_lowlevel import LowLevel as L
        lib = L.CPKCS11Lib()
        session = L.CK_SESSION_HANDLE()
        lib.C_GetSlotList(True, [])                       # 4: a plain list is not written into
        lib.C_Login(session, L.CKU_USER, "1234")          # 5: a str is not a PIN
        lib.C_CloseSession(5)                             # 6: a plain int is not a session holder
        lib.C_Login(session, L.CKU_USER, b"1234")
        lib.C_SetAttributeValue(session, L.CK_OBJECT_HANDLE(), [L.CK_ATTRIBUTE_SMART()])
        slots = L.ckulonglist()
        total: int = sum(slots)
        label: str = L.CK_TOKEN_INFO().GetLabel()
        value: tuple[int, ...] = L.CK_ATTRIBUTE_SMART().GetBin()
        m = L.CK_MECHANISM()
        m.pParameter = L.CK_GCM_PARAMS()
        m.pParameter = b"iv"                              # 15: only the module's byte list
        rv: int = L.CPKCS11Lib().Load("/p.so")
        n: int = L._LowLevel.CKR_OK + L.CKR_OK
        """))
    out = mypy("mypy", "--strict", "use.py", tmp_path=tmp_path)
    lines = sorted({int(line.split(":")[1]) for line in out.stdout.splitlines() if ": error:" in line})
    assert lines == [4, 5, 6, 15], out.stdout


def test_the_package_names_are_typed(tmp_path):
    """The names of pkcs11_lowlevel.names (the module's constants and the
    package's own) are ints to mypy, imported by name."""
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from pkcs11_lowlevel.names import CKG_GENERATE_COUNTER, CKM_CHACHA20_POLY1305, CKM_ML_KEM, rv_name
        total: int = CKG_GENERATE_COUNTER + CKM_CHACHA20_POLY1305 + CKM_ML_KEM
        name: str = rv_name(total)
        wrong: str = CKM_ML_KEM                           # 4: an int
        """))
    out = mypy("mypy", "--strict", "use.py", tmp_path=tmp_path)
    lines = sorted({int(line.split(":")[1]) for line in out.stdout.splitlines() if ": error:" in line})
    assert lines == [4], out.stdout

