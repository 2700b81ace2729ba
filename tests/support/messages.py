"""The texts of the module's argument errors."""
import re


def message(function, argnum, type_text):
    """A wrong argument: "in method 'F', argument N of type 'T'"."""
    return "in method '%s', argument %d of type '%s'" % (function, argnum, type_text)


def null_message(function, argnum, type_text):
    """None where a reference is taken."""
    return "invalid null reference " + message(function, argnum, type_text)


def exactly(text):
    """A pattern for pytest.raises(match=...) that takes `text` whole."""
    return "^%s$" % re.escape(text)
