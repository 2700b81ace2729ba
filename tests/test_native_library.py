"""One copy of the native layer: both extension modules link the package's
native library (the core, the provider states and the state the modules
share), found beside them; neither holds a copy of it, and each exports only
its module's entry point."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import pkcs11_lowlevel
from pkcs11_lowlevel import _LowLevel, _speedups

PACKAGE = pathlib.Path(pkcs11_lowlevel.__file__).parent
NATIVE = "libpkcs11_lowlevel_native.so.1"
MODULES = {"_LowLevel": _LowLevel, "_speedups": _speedups}
# What the native library may export (binding/native_exports.map).
NATIVE_EXPORTS = re.compile(r"(CPKCS11Lib|CK_ATTRIBUTE_SMART|AttributeTemplate|ProviderRegistry|ProviderState"
                            r"|ProviderHold|lowlevel::native)::|(BuildTemplate|ReadTemplate|FreeTemplate"
                            r"|IsNestedTemplateType)\(|(typeinfo|typeinfo name|vtable) for UnkeptTemplateError$")



def tool(name):
    found = shutil.which(name)
    if not found:
        pytest.fail("%s is missing (Debian package binutils)" % name)
    return found


def symbols(path, *options, kinds="TtWwBbDdVvRru"):
    """The demangled names `path` defines, of those nm kinds."""
    out = subprocess.run([tool("nm"), "-C", "--defined-only", *options, str(path)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return [line.split(" ", 2)[2] for line in out.stdout.splitlines()
            if line.count(" ") >= 2 and line.split(" ", 2)[1] in kinds]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_links_the_one_native_library_beside_it(name):
    path = pathlib.Path(MODULES[name].__file__)
    dynamic = subprocess.run([tool("readelf"), "-d", str(path)], capture_output=True, text=True, timeout=60).stdout
    assert "Shared library: [%s]" % NATIVE in dynamic
    assert "runpath: [$ORIGIN]" in dynamic or "rpath: [$ORIGIN]" in dynamic, dynamic
    assert (path.parent / NATIVE).is_file()
    # Nothing that the native library itself defines (its functions and
    # state, not the inline code of its headers) has a copy in the module
    # (its own symbol table, where the build keeps one).
    own = symbols(path)
    if not own:
        pytest.skip("the module is stripped")
    native = set(symbols(PACKAGE / NATIVE, "-D", kinds="TBDu"))
    assert any(s.startswith("CPKCS11Lib::Load(") for s in native)
    assert sorted(native.intersection(own)) == []
    # Its exports: the entry point, beside the standard library's template
    # instantiations that the compiler exports as weak symbols.
    exported = [s for s in symbols(path, "-D") if "std::" not in s and "__gnu_cxx::" not in s]
    assert exported == ["PyInit_" + name]


def test_native_library_exports_only_what_the_modules_call():
    exported = symbols(PACKAGE / NATIVE, "-D")
    assert any(s.startswith("CPKCS11Lib::Load(") for s in exported)
    assert [s for s in exported if not NATIVE_EXPORTS.search(s)] == []


def test_one_native_library_is_loaded():
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert len({line.split()[-1] for line in maps.splitlines() if line.endswith("/" + NATIVE)}) == 1


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's metadata keeps every global of the runtime header alive")
def test_the_companion_keeps_no_swig_runtime_state_of_its_own():
    """Pointer objects are made by _LowLevel's runtime: the companion's
    units hold no pointer type and no runtime capsule of their own."""
    own = symbols(pathlib.Path(_speedups.__file__))
    if not own:
        pytest.skip("the module is stripped")
    assert [s for s in own if s.split("::")[0] in ("SwigPyObject_TypeOnce", "SwigPyObject_type", "Swig_Capsule_global",
                                                   "SwigPyObject_New")] == []

