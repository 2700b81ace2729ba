"""Several threads at once, for the thread tests."""
import threading


def in_threads(count, target, timeout=300):
    """Runs target(0) ... target(count - 1), each in a thread of its own,
    and waits for them; an exception in any thread fails the caller, with
    the thread's number."""
    errors = []

    def guarded(n):
        try:
            target(n)
        except BaseException as e:  # reported by the calling thread
            errors.append((n, e))

    threads = [threading.Thread(target=guarded, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
