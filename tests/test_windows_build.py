"""The Windows side of the core compiles, with PKCS#11's one-byte packing.

Cross compilers for 32-bit and 64-bit Windows build every core source file
(the ones CMake builds into the core library, read from its source glob) and
a file of static assertions on the structure sizes of each platform. Where
Wine is installed, the 64-bit core, linked into a small program, loads
providers under it."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest


pytestmark = pytest.mark.tooling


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
    subprocess.run([sys.executable, str(ROOT / "tools/gen_constants.py"), str(ROOT / "tables/constants.tsv"),
                    str(out / "pkcs11_constants.h"), str(out / "constants.i")], check=True)
    return out


def core_sources():
    """The core library's sources, from the patterns of CMakeLists.txt's
    CORE_SOURCES glob: a file added to the core is built here too. Each
    platform's loader compiles to nothing on the others."""
    found = re.search(r"file\(GLOB CORE_SOURCES CONFIGURE_DEPENDS ([^)]*)\)", (ROOT / "CMakeLists.txt").read_text())
    assert found, "CMakeLists.txt no longer globs CORE_SOURCES"
    sources = sorted(path for pattern in found.group(1).split() for path in ROOT.glob(pattern))
    assert ROOT / "platform/loader_win32.cpp" in sources
    return sources


@pytest.mark.parametrize("bits", [32, 64])
def test_core_compiles_for_windows(generated, tmp_path, bits):
    compiler, package = COMPILERS[bits]
    if not shutil.which(compiler):
        pytest.fail("%s is missing (Debian package %s)" % (compiler, package))
    sources = core_sources() + [ROOT / "tests/windows/layout.cpp"]
    # One run for all files: each object lands in the working directory.
    result = subprocess.run(
        [compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "core"), "-I", str(generated),
         "-c"] + [str(s) for s in sources],
        capture_output=True, text=True, env=compiler_env(), cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.glob("*.o")) == sorted(s.stem + ".o" for s in sources)


@pytest.mark.parametrize("bits", [32, 64])
def test_test_providers_compile_for_windows(generated, tmp_path, bits):
    """The fake provider and layout_check, with the 3.x definitions of the
    fake's header and its layout assertions under one-byte packing."""
    compiler, package = COMPILERS[bits]
    compiler = compiler.replace("g++", "gcc")
    if not shutil.which(compiler):
        pytest.fail("%s is missing (Debian package %s)" % (compiler, package))
    sources = [ROOT / "tests/providers" / name for name in ("fake_provider.c", "layout_check.c")]
    result = subprocess.run(
        [compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "core"), "-I", str(generated),
         "-c"] + [str(s) for s in sources],
        capture_output=True, text=True, env=compiler_env(), cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.glob("*.o")) == ["fake_provider.o", "layout_check.o"]


def find_wine():
    return shutil.which("wine64") or next((p for p in ("/usr/lib/wine/wine64",) if os.path.exists(p)), None)


@pytest.fixture(scope="module")
def wine_loader(generated, tmp_path_factory):
    """The 64-bit core in a small program that loads a provider, and a DLL
    without C_GetFunctionList, built for Wine."""
    wine = find_wine()
    if not wine:
        pytest.skip("Wine is not installed (Debian package wine64)")
    compiler = COMPILERS[64][0]
    if not shutil.which(compiler):
        pytest.fail("%s is missing (Debian package %s)" % (compiler, COMPILERS[64][1]))
    out = tmp_path_factory.mktemp("wine")
    sources = [ROOT / "tests/windows/load_check.cpp"] + core_sources()
    for command in (
        [compiler, "-std=c++17", "-static", "-I", str(ROOT / "core"), "-I", str(generated)]
        + [str(s) for s in sources] + ["-o", str(out / "load_check.exe")],
        [compiler.replace("g++", "gcc"), "-shared", str(ROOT / "tests/providers/no_function_list.c"),
         "-o", str(out / "no_function_list.dll")],
    ):
        result = subprocess.run(command, capture_output=True, text=True, env=compiler_env())
        assert result.returncode == 0, result.stderr
    env = compiler_env()
    # Wine's prefix outlives the run: making one takes longer than the test.
    env.update(WINEDEBUG="-all", WINEPREFIX=str(ROOT / "build" / "wine-prefix"), DISPLAY="")
    return wine, out, env


# One worker runs both cases: the fixture builds once and Wine's prefix is
# made by one process.
@pytest.mark.xdist_group("wine")
@pytest.mark.parametrize("target, rv, line", [
    ("missing.dll", -1, "LoadLibrary() failed with error 126: "),
    ("no_function_list.dll", -4, "GetProcAddress() failed with error 127: "),
])
def test_loader_under_wine(wine_loader, target, rv, line):
    wine, out, env = wine_loader
    result = subprocess.run([wine, str(out / "load_check.exe"), str(out / target)], capture_output=True,
                            text=True, env=env, timeout=300, cwd=str(out))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.replace("\r\n", "\n").splitlines()
    assert lines[-1] == "Load returned %d" % rv
    # The system's text ends with its own line break, then the loader's.
    assert lines[0].startswith(line) and len(lines[0]) > len(line) and lines[1:-1] == [""], lines
