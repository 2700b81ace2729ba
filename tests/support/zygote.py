"""A fresh interpreter without the start-up: a process that has imported the
package once and forks a child for every program a test runs in it.

The test process starts this file as a script (processes.py does) and
sends it requests on its standard input, one JSON line each: the program
(`-c` code, a module run as `-m`, or a script path), its arguments, working
directory, environment and the files to take as standard input, output and
error. For each, this process forks; the child becomes the program: it
changes to the directory, takes the environment, points file descriptors
0, 1 and 2 at the files, sets `sys.argv` and `sys.path[0]` as the
interpreter's command line would, runs the program as `__main__` and ends
the way the interpreter ends (exit status from SystemExit, 1 and a
traceback for an uncaught exception, atexit handlers, and with the sanitizer
build its leak check). This process answers with the child's pid, then
with its exit code (negative: the signal that ended it).

Nothing here loads a provider or starts a thread, so a fork copies a
single-threaded interpreter that holds no provider state. Programs that
need what only start-up does (another PYTHONPATH, PYTHONMALLOC, preloads,
sanitizer options, a package not yet imported) run in a real fresh
interpreter instead: processes.py decides."""
import json
import os
import sys
import types

# This script's own directory is not the programs': it holds modules named
# like the standard library's (token.py).
del sys.path[0]

# What every forked program would import first, imported once here.
import pkcs11_lowlevel  # noqa: F401
from pkcs11_lowlevel import LowLevel, _LowLevel, helpers, inspector, names  # noqa: F401

from support import leaks  # noqa: E402

leaks.import_cryptography()

PROTOCOL_IN, PROTOCOL_OUT = 0, 1
HERE = __file__


def _lines(fd):
    pending = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            yield json.loads(line)


def _answer(message):
    data = (json.dumps(message) + "\n").encode()
    while data:
        data = data[os.write(PROTOCOL_OUT, data):]


def serve():
    """Forks a child per request; returns the request in the child, never
    in this process (which leaves when the test process closes the pipe)."""
    for request in _lines(PROTOCOL_IN):
        pid = leaks.fork()
        if pid == 0:
            return request
        _answer({"pid": pid})
        _, status = os.waitpid(pid, 0)
        _answer({"returncode": os.waitstatus_to_exitcode(status)})
    os._exit(0)


def become(request):
    """In the child: the process the request describes, up to running it."""
    os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    for fd, (path, flags) in enumerate([(request["stdin"], os.O_RDONLY),
                                        (request["stdout"], os.O_WRONLY | os.O_APPEND),
                                        (request["stderr"], os.O_WRONLY | os.O_APPEND)]):
        opened = os.open(path, flags)
        os.dup2(opened, fd)
        os.close(opened)
    if request["new_session"]:
        os.setsid()
    main = types.ModuleType("__main__")
    main.__dict__["__builtins__"] = __builtins__
    sys.modules["__main__"] = main
    kind, target, args = request["kind"], request["target"], request["args"]
    if kind == "code":
        sys.argv = ["-c", *args]
        sys.path.insert(0, "")
        exec(compile(target, "<string>", "exec"), main.__dict__)
    elif kind == "module":
        import runpy
        sys.argv = [target, *args]       # runpy puts the module's path in argv[0]
        sys.path.insert(0, os.getcwd())
        runpy._run_module_as_main(target, alter_argv=True)
    else:
        import runpy
        sys.argv = [target, *args]
        sys.path.insert(0, os.path.dirname(os.path.abspath(target)))
        runpy.run_path(target, run_name="__main__")


def run(request):
    """become(), with an uncaught exception reported as the interpreter
    reports it: its traceback from the program's first frame, status 1."""
    try:
        become(request)
    except SystemExit:
        raise
    except BaseException as e:
        tb = e.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename == HERE:
            tb = tb.tb_next
        sys.excepthook(type(e), e.with_traceback(tb), tb)
        sys.exit(1)


if __name__ == "__main__":
    run(serve())
