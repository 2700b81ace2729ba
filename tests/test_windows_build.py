"""The Windows side of the core compiles, with PKCS#11's one-byte packing.

A cross compiler for 32-bit Windows builds the loader, the library object and
a file of static assertions on the structure sizes; nothing is run."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMPILER = "i686-w64-mingw32-g++-posix"


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("generated")
    subprocess.run([sys.executable, str(ROOT / "tools/gen_constants.py"), str(ROOT / "core/pkcs11_constants.tsv"),
                    str(out / "pkcs11_constants.h"), str(out / "constants.i")], check=True)
    return out


@pytest.mark.parametrize("source", ["platform/loader_win32.cpp", "core/pkcs11lib.cpp",
                                    "tests/windows/layout_win32.cpp"])
def test_compiles_for_32_bit_windows(generated, tmp_path, source):
    if not shutil.which(COMPILER):
        pytest.fail("%s is missing (Debian package g++-mingw-w64-i686-posix)" % COMPILER)
    result = subprocess.run(
        [COMPILER, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "core"), "-I", str(generated),
         "-c", str(ROOT / source), "-o", str(tmp_path / "out.o")],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
