"""The documentation's samples, for the tests that run them."""
import pathlib
import re

DOCS = pathlib.Path(__file__).resolve().parent.parent.parent / "docs"


def python_samples(path):
    """(line, code) of every ```python block of the Markdown file `path`."""
    text = pathlib.Path(path).read_text()
    for m in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S):
        yield text.count("\n", 0, m.start()) + 1, m.group(1)


def provider_sample(page, containing):
    """The first sample of docs/providers/`page` whose code contains
    `containing`."""
    for _, code in python_samples(DOCS / "providers" / page):
        if containing in code:
            return code
    raise LookupError("docs/providers/%s has no sample with %r" % (page, containing))
