"""The test providers, peer tools and fresh interpreters: where each is
found and the environment each runs in."""
import atexit
import contextlib
import json
import locale
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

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


def fork_child(body):
    """Forks; the child runs body() and exits with what it returned (None
    counts as 0), or with 1 and the traceback on standard error when it
    raised, never returning into the caller's code. Returns the child's
    pid in the parent. For the programs the tests run that fork."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = body() or 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(code)
    return pid


def run_python(code, env=None, fresh=False, timeout=120):
    """Runs `code` in an interpreter of its own with the same module and
    providers (for cases that could bring the interpreter down): forked from
    a process that has imported the package, or started afresh where the
    case needs start-up itself (fresh=True, or an environment that start-up
    reads differently)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = python_path(full_env)
    return run_interpreter("code", code, env=full_env, fresh=fresh, timeout=timeout)


# Variables that only the interpreter's start-up (or the dynamic loader, or
# the sanitizer runtimes) reads: a program whose environment differs from
# the forking process's in one of them needs a real fresh interpreter.
def _read_at_start_up(name):
    return (name.startswith(("PYTHON", "LD_")) or name.endswith("SAN_OPTIONS")
            or name in ("PKCS11_LOWLEVEL_PATH", "LANG", "LC_ALL", "LC_CTYPE"))


def _start_up_part(env):
    return tuple(sorted((k, v) for k, v in env.items() if _read_at_start_up(k)))


class _Zygote:
    """One forking process (support/zygote.py) for one start-up environment;
    one program at a time."""

    def __init__(self, env):
        self.env = env
        self.lock = threading.Lock()
        self.process = None

    def _start(self):
        self.process = subprocess.Popen([sys.executable, str(TESTS / "support" / "zygote.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env,
                                        cwd=str(TESTS))

    def _receive(self, deadline):
        out = self.process.stdout
        while True:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            if select.select([out], [], [], remaining)[0]:
                line = out.readline()
                if not line:
                    raise RuntimeError("the forking interpreter (support/zygote.py) died; status %s"
                                       % self.process.wait())
                return json.loads(line)

    def run(self, request, timeout):
        with self.lock:
            if self.process is None or self.process.poll() is not None:
                self._start()
            self.process.stdin.write((json.dumps(request) + "\n").encode())
            self.process.stdin.flush()
            pid = self._receive(None)["pid"]
            answer = self._receive(time.monotonic() + timeout)
            if answer is None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(-pid if request["new_session"] else pid, signal.SIGKILL)
                self._receive(None)
                return pid, None
            return pid, answer["returncode"]

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(30)


_zygotes = {}
_zygotes_lock = threading.Lock()


@atexit.register
def _close_zygotes():
    for zygote in _zygotes.values():
        with contextlib.suppress(Exception):
            zygote.close()


def _decode(data):
    return data.decode(locale.getpreferredencoding(False)).replace("\r\n", "\n")


def run_interpreter(kind, target, args=(), env=None, input=None, cwd=None, timeout=120, new_session=False,
                    fresh=False):
    """Runs a Python program as `python -c CODE`, `python -m MODULE` or
    `python SCRIPT` would (kind "code", "module" or "script"), with `args`,
    the environment `env` (this process's by default), `input` as its
    standard input and output and error captured as text. Returns a
    subprocess.CompletedProcess; raises subprocess.TimeoutExpired.

    The program is forked from an interpreter that has already imported the
    package (support/zygote.py), which saves start-up and imports, the
    costly part under the sanitizers; with fresh=True, or where `env` differs
    from this process's in what start-up reads, it gets a real fresh
    interpreter."""
    result = _run_interpreter(kind, target, args, env, input, cwd, timeout, new_session, fresh)
    if result.returncode != 0 and _set_aside_tool_crash(result, env):
        # LeakSanitizer's own tracer crashed while it stopped the program's
        # threads at exit (seen under heavy load): a fault of the tool, not
        # of the program, which runs once more.
        result = _run_interpreter(kind, target, args, env, input, cwd, timeout, new_session, fresh)
    return result


def _set_aside_tool_crash(result, env):
    """Whether the only report of the program `result` came from is
    LeakSanitizer's fatal error of its own; that report is then moved to
    the reports' tool-crashes folder, out of the pass's reckoning."""
    env = os.environ if env is None else env
    text = sanitizer_reports(result, env)
    if "LeakSanitizer has encountered a fatal error" not in text or re.search(
            r"ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:", text):
        return False
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        found = re.search(r"(?:^|:)log_path=([^:]+)", env.get(var, ""))
        path = pathlib.Path("%s.%d" % (found.group(1), result.pid)) if found else None
        if path is not None and path.exists():
            aside = path.parent / "tool-crashes"
            aside.mkdir(exist_ok=True)
            path.rename(aside / path.name)
    return True


def _run_interpreter(kind, target, args, env, input, cwd, timeout, new_session, fresh):
    """One run of run_interpreter's program."""
    env = dict(os.environ if env is None else env)
    command = [sys.executable] + {"code": ["-c"], "module": ["-m"], "script": []}[kind] + [target, *args]
    if fresh or _start_up_part(env) != _start_up_part(_zygote_env()):
        with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, cwd=cwd, start_new_session=new_session) as process:
            try:
                stdout, stderr = process.communicate(input, timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                raise
        result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
        result.pid = process.pid
        return result
    zygote = _zygote()
    with tempfile.TemporaryDirectory(prefix="program-") as tmp:
        files = {name: os.path.join(tmp, name) for name in ("stdin", "stdout", "stderr")}
        with open(files["stdin"], "w") as f:
            f.write(input or "")
        for name in ("stdout", "stderr"):
            open(files[name], "w").close()
        request = dict(files, kind=kind, target=target, args=list(args), env=env,
                       cwd=os.path.abspath(cwd or os.getcwd()), new_session=new_session)
        pid, returncode = zygote.run(request, timeout)
        with open(files["stdout"], "rb") as f:
            stdout = _decode(f.read())
        with open(files["stderr"], "rb") as f:
            stderr = _decode(f.read())
    if returncode is None:
        raise subprocess.TimeoutExpired(command, timeout, stdout, stderr)
    result = subprocess.CompletedProcess(command, returncode, stdout, stderr)
    result.pid = pid
    return result


def sanitizer_reports(result, env=None):
    """What the sanitizers reported for the program `result` came from:
    their runtimes write one file per process, named by the log_path of
    their options and the process id."""
    env = os.environ if env is None else env
    texts = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        found = re.search(r"(?:^|:)log_path=([^:]+)", env.get(var, ""))
        path = "%s.%d" % (found.group(1), result.pid) if found else None
        if path and path not in texts and os.path.exists(path):
            texts.append(path)
    return "".join(pathlib.Path(path).read_text(errors="replace") for path in texts)


def _zygote_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = python_path(env)
    return env


def _zygote():
    env = _zygote_env()
    key = _start_up_part(env)
    with _zygotes_lock:
        if key not in _zygotes:
            _zygotes[key] = _Zygote(env)
        return _zygotes[key]
