"""Every ```python block of docs/*.md, docs/providers/*.md and README.md
runs, as the complete program it is: against a throwaway SoftHSM2 token
that holds one RSA key pair, or, for a provider family's page, against that
family's test token (`real_provider`'s fixtures). The blocks name the
provider with PKCS11_PROVIDER and take the user PIN from PKCS11_PIN, as the
docs say; a family's page may also read PKCS11_SO_PIN, PKCS11_TOKEN (the
label) and PKCS11_SLOT."""
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

import pkcs11_lowlevel

from conftest import find_softhsm
from support.processes import BUILD, run_python


ROOT = pathlib.Path(__file__).parent.parent
DOCS = sorted((ROOT / "docs").glob("*.md")) + sorted((ROOT / "docs" / "providers").glob("*.md")) + [ROOT / "README.md"]
USER_PIN = "doc-pin-2468"

# The provider pages whose samples run on a family's test token (the
# fixture's name), and the xdist group of the family where it has one;
# the rest run on the docs' SoftHSM2 token.
PAGE_FAMILIES = {
    "opencryptoki.md": ("opencryptoki", "opencryptoki"),
    "tpm2.md": ("tpm", "tpm"),
    "p11-kit.md": ("p11_kit_softhsm", None),
    "nss.md": ("p11_kit_nss", None),
}


def python_blocks():
    for path in DOCS:
        text = path.read_text()
        family, group = PAGE_FAMILIES.get(path.name, (None, None)) if path.parent.name == "providers" else (None, None)
        for m in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S):
            line = text.count("\n", 0, m.start()) + 1
            marks = [pytest.mark.xdist_group(group)] if group else []
            name = "providers/" + path.name if path.parent.name == "providers" else path.name
            yield pytest.param(m.group(1), family, id="%s:%d" % (name, line), marks=marks)


MAKE_KEYS = """
import os
from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import check, find_token, loaded, logged_in, mechanism, template
with loaded(os.environ["PKCS11_PROVIDER"]) as lib, \\
        logged_in(lib, find_token(lib), os.environ["PKCS11_PIN"], rw=True) as session:
    public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        session, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN),
        template({L.CKA_TOKEN: True, L.CKA_MODULUS_BITS: 2048, L.CKA_VERIFY: True, L.CKA_ID: b"k1"}),
        template({L.CKA_TOKEN: True, L.CKA_PRIVATE: True, L.CKA_SIGN: True, L.CKA_ID: b"k1"}),
        public, private))
"""


@pytest.fixture(scope="module")
def doc_token(tmp_path_factory):
    """Its own SoftHSM2 token store, so that the blocks' "first initialised
    token" is this one token."""
    path = find_softhsm()
    if not path:
        pytest.fail("SoftHSM2 is not installed (Debian package softhsm2)")
    base = tmp_path_factory.mktemp("doc-token")
    (base / "tokens").mkdir()
    conf = base / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % (base / "tokens"))
    env = {"SOFTHSM2_CONF": str(conf), "PKCS11_PROVIDER": path, "PKCS11_PIN": USER_PIN}
    subprocess.run([shutil.which("softhsm2-util"), "--init-token", "--free", "--label", "docs",
                    "--so-pin", "so-pin-1357", "--pin", USER_PIN], check=True, capture_output=True, env=env)
    out = run_python(MAKE_KEYS, env=env)
    assert out.returncode == 0, out.stderr
    return env


def family_env(provider):
    env = dict(provider.env, PKCS11_PROVIDER=provider.path, PKCS11_PIN=provider.user_pin,
               PKCS11_SO_PIN=provider.so_pin, PKCS11_TOKEN=provider.label, PKCS11_SLOT=str(provider.token_slot()))
    return env


# NSS's soft token keeps memory past its C_Finalize, which a leak check sees
# lost once the library is unmapped: under the sanitizers a sample that
# loads it directly runs with the library kept mapped, as the tests' own
# children that load it do.
NSS_KEPT_MAPPED = ("import ctypes as _ctypes\n"
                   "from pkcs11_lowlevel.providers import LIBRARIES as _LIBRARIES\n"
                   "_pinned = _ctypes.CDLL(_LIBRARIES['nss'])\n")


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("code, family", list(python_blocks()))
def test_doc_sample_runs(request, code, family):
    if family is None:
        env, pin = request.getfixturevalue("doc_token"), USER_PIN
    else:
        provider = request.getfixturevalue(family)
        env, pin, code = family_env(provider), provider.user_pin, provider.prelude + code
    if 'LIBRARIES["nss"]' in code and "libasan" in os.environ.get("LD_PRELOAD", ""):
        code = NSS_KEPT_MAPPED + code
    out = run_python(code, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    assert pin not in out.stdout + out.stderr


def test_docs_are_linked_from_the_readme_and_have_samples():
    readme = (ROOT / "README.md").read_text()
    for path in DOCS[:-1]:
        assert path.relative_to(ROOT).as_posix() in readme, path.name
    for page in PAGE_FAMILIES:
        assert (ROOT / "docs" / "providers" / page).exists(), page
    assert len(list(python_blocks())) >= 10


def readme_inspector_commands():
    """The commands of the README's "The token inspector" section, as
    argument lists after `python -m pkcs11_lowlevel`."""
    readme = (ROOT / "README.md").read_text()
    section = readme.split("\n## The token inspector\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"^```sh\n(.*?)^```", section, re.M | re.S).group(1)
    prefix = ["python", "-m", "pkcs11_lowlevel"]
    for line in block.splitlines():
        words = shlex.split(line, comments=True)
        if words[:3] == prefix:
            yield words[3:]


# What each documented command must show on the docs token (label "docs",
# one RSA key pair, the private key visible once logged in).
EXPECTED = {
    "info": "SoftHSM",
    "slots": "token 'docs'",
    "mechanisms": "CKM_SHA256_RSA_PKCS",
    "objects": "CKO_PRIVATE_KEY CKK_RSA 2048 bits",
    "interfaces": "no interfaces: a provider of PKCS#11 2.x",   # SoftHSM2 2.6
}


@pytest.mark.fresh_interpreter
def test_readme_inspector_commands_run_from_the_repository_root(doc_token):
    """Run from the repository root, `python -m` looks in the working
    directory first: the package sources there must not hide the built
    package. The plain pass runs the installed package; the sanitizer pass
    (PKCS11_LOWLEVEL_PATH set) has no installed instrumented package, so the
    build tree comes through PYTHONPATH instead, which the working directory
    would shadow just the same."""
    env = dict(os.environ, **doc_token)
    env.pop("PYTHONPATH", None)
    if BUILD:
        env["PYTHONPATH"] = BUILD

    def run(args, **kw):
        return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, cwd=str(ROOT),
                              timeout=300, **kw)

    where = run(["-c", "import pkcs11_lowlevel; print(pkcs11_lowlevel.__file__)"])
    assert where.returncode == 0, where.stderr
    assert pathlib.Path(where.stdout.strip()).resolve() == pathlib.Path(pkcs11_lowlevel.__file__).resolve()

    commands = list(readme_inspector_commands())
    commands.append(["--provider", doc_token["PKCS11_PROVIDER"], "slots"])   # as "Using a real token" shows
    subcommands = {next(w for w in args if w in EXPECTED or w == "random") for args in commands}
    assert subcommands == set(EXPECTED) | {"random"}, commands
    for args in commands:
        args = ["docs" if w == "LABEL" else w for w in args]
        # --login asks for the PIN; without a terminal it is read from stdin.
        out = run(["-m", "pkcs11_lowlevel", *args], input=doc_token["PKCS11_PIN"] + "\n", start_new_session=True)
        assert out.returncode == 0, (args, out.stdout + out.stderr)
        assert doc_token["PKCS11_PIN"] not in out.stdout + out.stderr
        if "random" in args:
            assert len(bytes.fromhex(json.loads(out.stdout)["bytes"])) == 16
        else:
            assert EXPECTED[next(w for w in args if w in EXPECTED)] in out.stdout, (args, out.stdout)
