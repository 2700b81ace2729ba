"""The package's docstrings are plain text that names code in `backticks`,
as its Markdown pages do, not reStructuredText. Before autodoc hands a
docstring to the reStructuredText parser, this makes it read as written:
`code` becomes an inline literal, and the characters reStructuredText would
take for markup outside it (the `_` that ends `CKA_`, `*`, `|`, `\\`) are
escaped. Paragraphs, indented blocks and `- ` lists keep their meaning.
"""
from __future__ import annotations

import re

CODE = re.compile(r"`([^`]+)`")
# Markup characters of running text: a backslash, emphasis and substitution
# marks, and an underscore ending a word (a hyperlink reference).
SPECIAL = re.compile(r"(\\|\*|\||(?<=\w)_(?!\w))")


def escape(text: str) -> str:
    return SPECIAL.sub(lambda m: "\\" + m.group(1), text)


def convert_line(line: str) -> str:
    out = []
    pos = 0
    for m in CODE.finditer(line):
        out.append(escape(line[pos:m.start()]))
        code = m.group(1)
        # An inline literal must start and end next to whitespace or
        # punctuation: "\ " (an escaped space, which renders as nothing)
        # joins it to a word on either side.
        before = "\\ " if m.start() > 0 and (line[m.start() - 1].isalnum()) else ""
        after = "\\ " if m.end() < len(line) and line[m.end()].isalnum() else ""
        out.append("%s``%s``%s" % (before, code.strip() or code, after))
        pos = m.end()
    out.append(escape(line[pos:]))
    return "".join(out)


def convert(lines: list[str]) -> list[str]:
    """The lines, converted, with a blank line before an indented block or a
    list that follows a paragraph line directly (reStructuredText wants one)."""
    result: list[str] = []
    for line in lines:
        indent = len(line) - len(line.lstrip())
        if result and result[-1].strip() and line.strip():
            previous = len(result[-1]) - len(result[-1].lstrip())
            if indent > previous and not result[-1].lstrip().startswith("- "):
                result.append("")
            elif line.lstrip().startswith("- ") and not result[-1].lstrip().startswith("- ") and indent >= previous:
                result.append("")
        result.append(convert_line(line))
    return result


def process(app, what, name, obj, options, lines: list[str]) -> None:
    if name.startswith("pkcs11_lowlevel."):
        lines[:] = convert(lines)


def setup(app):
    app.connect("autodoc-process-docstring", process)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
