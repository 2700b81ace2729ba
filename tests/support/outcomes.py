"""What calls give, as values a test can compare: the result, or the
exception's type and message."""


def outcome(function, *args, **kwargs):
    """What a call gives: ("ok", value) or ("raised", type, message)."""
    try:
        return ("ok", function(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - compared, whatever it is
        return ("raised", type(e), str(e))


PLAIN = (int, bool, bytes, str, type(None))


class Steps(list):
    """The outcomes of the steps of an object's life, one per call of the
    list with a function of no arguments; a result that is no plain value
    stands as its type's name, so that two lives compare."""

    def __call__(self, step):
        r = outcome(step)
        self.append(r if r[0] == "raised" or isinstance(r[1], PLAIN) else ("ok", type(r[1]).__name__))
