#!/usr/bin/env bash
# Builds the sdist, builds the wheel from that sdist alone (so the sdist must
# hold everything the build needs), and installs the wheel into a fresh
# virtual environment that has no compiler tools and no access to this tree;
# there the package imports, its stubs are present and the token inspector
# reads a provider. Uses the active Python (with `build`), else .venv.
set -euo pipefail
if [ -n "${VIRTUAL_ENV:-}" ]; then
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
else
  . "$(dirname "$0")/setup.sh"
fi
# The wheel is built from the sdist alone: no SWIG output shared with the
# build trees of this source tree.
unset PKCS11_LOWLEVEL_SWIG_CACHE
WORK=$(mktemp -d /tmp/pkcs11-lowlevel-packaging.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "== sdist"
python -m build --sdist --outdir "$WORK/dist" "$ROOT" >"$WORK/sdist.log" 2>&1 || { cat "$WORK/sdist.log"; exit 1; }
SDIST=$(ls "$WORK"/dist/*.tar.gz)
echo "$SDIST"
mkdir "$WORK/src"
tar -xzf "$SDIST" -C "$WORK/src"

echo "== wheel, from the sdist"
python -m pip wheel -q --no-deps -w "$WORK/dist" "$WORK"/src/* >"$WORK/wheel.log" 2>&1 || { cat "$WORK/wheel.log"; exit 1; }
WHEEL=$(ls "$WORK"/dist/*.whl)
echo "$WHEEL"

echo "== a fresh environment: install and use"
python -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q --no-index "$WHEEL"
cd "$WORK"
# PATH holds the venv alone (no compiler, no cmake, no swig) and PYTHONPATH is
# unset: only the installed wheel is there.
env -i HOME="$WORK" PATH="$WORK/venv/bin" "$WORK/venv/bin/python" - "$WORK/venv" <<'PY'
import pathlib, shutil, sys
import pkcs11_lowlevel
from pkcs11_lowlevel import LowLevel, _LowLevel
package = pathlib.Path(pkcs11_lowlevel.__file__).parent
assert package.is_relative_to(sys.argv[1]), package
for name in ("LowLevel.pyi", "_LowLevel.pyi", "py.typed", "__main__.py", "inspector.py", "names.py", "helpers.py",
             "kinds.py", "providers.py",
             "uri.py", "interop.py", "token_setup.py", "curves.py"):
    assert (package / name).exists(), name
assert shutil.which("c++") is None and shutil.which("cmake") is None
lib = LowLevel.CPKCS11Lib()
assert lib.C_GetInfo(LowLevel.CK_INFO()) == LowLevel.CKR_CRYPTOKI_NOT_INITIALIZED
print("imports from", package)
PY
TRUST=/usr/lib/$("$WORK/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("MULTIARCH"))')/pkcs11/p11-kit-trust.so
if [ -e "$TRUST" ]; then
  env -i HOME="$WORK" PATH="$WORK/venv/bin" "$WORK/venv/bin/python" -m pkcs11_lowlevel --provider "$TRUST" info
fi
echo "packaging checks passed"
