"""LeakSanitizer, where the sanitizer build preloads it: its switch for the
calling thread, for allocations that are not leaks of any test's.

LeakSanitizer ignores, for good, what is allocated while it is disabled.
Without frame pointers in the interpreter, its fast stacks for an object
that a library allocates through the interpreter end before naming the
library, so that no suppression in sanitizer/lsan.supp can single it out:
such objects, made once per process, are made here with the checker off."""
import contextlib
import ctypes
import os


def _switch():
    runtime = ctypes.CDLL(None)
    try:
        return runtime.__lsan_disable, runtime.__lsan_enable
    except AttributeError:
        return None


_SWITCH = _switch()


@contextlib.contextmanager
def not_leaks():
    """Allocations in the block are never reported as leaked."""
    if _SWITCH is None:
        yield
        return
    _SWITCH[0]()
    try:
        yield
    finally:
        _SWITCH[1]()


def import_cryptography():
    """cryptography, the tests' independent check (which the examples and
    the inspector use too): its OpenSSL bindings keep objects made at import
    (through cffi) for the life of the process."""
    with not_leaks():
        try:
            import cryptography.hazmat.bindings._rust  # noqa: F401
            from cryptography import x509  # noqa: F401
        except ImportError:
            pass


def fork():
    """os.fork(), without the memory the interpreter gives up on purpose in
    the child counted as leaked: after a fork it replaces its locks and the
    threading module's objects and never frees the old ones (another thread
    may have held them)."""
    with not_leaks():
        return os.fork()
