"""The test providers, peer tools and fresh interpreters: where each is
found and the environment each runs in."""
import os
import pathlib
import subprocess
import sys

import pytest

# A build tree to import the module from instead of the installed package.
BUILD = os.environ.get("PKCS11_LOWLEVEL_PATH")
TESTS = pathlib.Path(__file__).resolve().parent.parent


def provider_dir():
    path = os.environ.get("PKCS11_TEST_PROVIDERS")
    if not path:
        pytest.skip("PKCS11_TEST_PROVIDERS is not set (build with -DPKCS11_LOWLEVEL_BUILD_TESTS=ON)")
    return pathlib.Path(path)


def provider_library(name):
    path = provider_dir() / ("lib%s.so" % name)
    if not path.exists():
        pytest.fail("test provider %s is missing; rebuild the test providers" % path)
    return str(path)


def calls(fake, function):
    """The fake provider's log lines for one function."""
    return [line for line in fake.log() if line.split(" ", 1)[0] == function]


def without_sanitizer(env=None):
    """`env` (this process's by default) without the sanitizer build's
    preloads and report paths: for peer tools (pkcs11-tool, p11tool,
    openssl, the opencryptoki daemon), whose own leaks are not ours to
    report and would fail the sanitizer run."""
    return {k: v for k, v in (os.environ if env is None else env).items()
            if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}


def python_path(env):
    """The PYTHONPATH that finds the module under test and tests/ first."""
    return os.pathsep.join(filter(None, [BUILD, str(TESTS), env.get("PYTHONPATH")]))


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter with the same module and providers
    (for cases that could bring the interpreter down)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = python_path(full_env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)
