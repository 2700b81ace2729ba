"""How the package's Python modules are documented.

The package's docstrings are plain text that names code in `backticks`,
as its Markdown pages do, not reStructuredText. Before autodoc hands a
docstring to the reStructuredText parser, this makes it read as written:
`code` becomes an inline literal, and the characters reStructuredText would
take for markup outside it (the `_` that ends `CKA_`, `*`, `|`, `\\`) are
escaped. Paragraphs, indented blocks and `- ` lists keep their meaning.

`.. module-data:: MODULE` documents the values a module's `__all__` names
that are neither classes nor functions (tables, limits, type aliases):
autodoc shows a module's data only where a `#:` comment documents it.
"""
from __future__ import annotations

import builtins
import importlib
import inspect
import re

from docutils import nodes
from docutils.statemachine import StringList
from sphinx import addnodes
from sphinx.pycode import ModuleAnalyzer
from sphinx.util.docutils import SphinxDirective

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
    if not name.startswith("pkcs11_lowlevel."):
        return
    if what in ("data", "attribute") and "\n".join(lines).strip() == (inspect.getdoc(type(obj)) or "").strip():
        lines[:] = []   # the docstring of the value's type (dict, int, a typing alias), not the value's
    lines[:] = convert(lines)


def builtin_types(app, doctree) -> None:
    """A builtin in a signature (`object`, `int`) stays text: the Python
    domain would otherwise take a documented attribute of that name (`URI.object`)
    for it."""
    for node in list(doctree.findall(addnodes.pending_xref)):
        if node.get("refdomain") != "py" or node.get("reftarget") not in vars(builtins):
            continue
        conditions = [c for c in node.children if isinstance(c, addnodes.pending_xref_condition)]
        content = next((c.children for c in conditions if c["condition"] == "*"), node.children)
        node.replace_self([child.deepcopy() for child in content])


class ModuleData(SphinxDirective):
    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        module = importlib.import_module(name)
        documented = {attr for (namespace, attr) in ModuleAnalyzer.for_module(name).find_attr_docs()
                      if not namespace}
        lines: list[str] = []
        for member in getattr(module, "__all__", []):
            value = getattr(module, member)
            if member in documented or inspect.isclass(value) or inspect.isroutine(value) or inspect.ismodule(value):
                continue
            lines += [".. autodata:: %s.%s" % (name, member)]
            if len(repr(value)) > 60:
                lines += ["   :no-value:"]
            lines += [""]
        container = nodes.section()
        container.document = self.state.document
        self.state.nested_parse(StringList(lines, source=self.get_source_info()[0] or ""), self.content_offset,
                                container)
        return list(container.children)


def setup(app):
    app.add_directive("module-data", ModuleData)
    app.connect("autodoc-process-docstring", process)
    app.connect("doctree-read", builtin_types)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
