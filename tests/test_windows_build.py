"""The Windows side of the core compiles, with PKCS#11's one-byte packing.

Cross compilers for 32-bit and 64-bit Windows build the loader, the library
object and a file of static assertions on the structure sizes of each
platform; nothing is run."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMPILERS = {
    32: ("i686-w64-mingw32-g++-posix", "g++-mingw-w64-i686-posix"),
    64: ("x86_64-w64-mingw32-g++-posix", "g++-mingw-w64-x86-64"),
}


def compiler_env():
    """The environment without the sanitizer runtimes of the sanitizer run:
    the compiler is not this project's code."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"):
        env.pop(name, None)
    return env


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("generated")
    subprocess.run([sys.executable, str(ROOT / "tools/gen_constants.py"), str(ROOT / "core/pkcs11_constants.tsv"),
                    str(out / "pkcs11_constants.h"), str(out / "constants.i")], check=True)
    return out


@pytest.mark.parametrize("bits, source", [
    (32, "platform/loader_win32.cpp"), (32, "core/pkcs11lib.cpp"), (32, "tests/windows/layout_win32.cpp"),
    (64, "platform/loader_win32.cpp"), (64, "core/pkcs11lib.cpp"), (64, "tests/windows/layout_win64.cpp"),
])
def test_compiles_for_windows(generated, tmp_path, bits, source):
    compiler, package = COMPILERS[bits]
    if not shutil.which(compiler):
        pytest.fail("%s is missing (Debian package %s)" % (compiler, package))
    result = subprocess.run(
        [compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "core"), "-I", str(generated),
         "-c", str(ROOT / source), "-o", str(tmp_path / "out.o")],
        capture_output=True, text=True, env=compiler_env())
    assert result.returncode == 0, result.stderr
