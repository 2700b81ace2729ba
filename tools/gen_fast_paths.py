"""Writes the table of the proxy methods that only forward to a flat function,
read from the syntax tree of the proxy module SWIG wrote (LowLevel.py):

    gen_fast_paths.py PROXY_MODULE OUTPUT

OUTPUT is a Python module of the package (_fast_paths.py) holding METHODS:
one row (class, method, flat function, new_X or None, argument count with
self, -1 for *args) per method of one of the two forwarding forms SWIG 4.1
writes, which the proxy module hands to the companion at import
(_speedups.method):

    def NAME(self, a, b=1, *args):
        return _LowLevel.F(self, a, b, *args)

    def __init__(self, a, *args):
        _LowLevel.X_swiginit(self, _LowLevel.new_X(a, *args))

Every statement of every class body is either one of those or one of the
other forms SWIG 4.1 writes (OTHER_FORMS: properties, __repr__, the
abstract __init__ and so on). Anything else stops the build with its file,
line, class and name: a method the table cannot describe is never guessed
at, so a new form is looked at (and added to one list or the other) before
it ships. Standard library only: the build runs it before the package
exists.
"""
from __future__ import annotations

import ast
import sys
from pathlib import Path
from typing import Callable, NamedTuple

HEADER = '''"""The proxy methods of LowLevel that only forward to a flat function of
_LowLevel, found in LowLevel.py's syntax tree by tools/gen_fast_paths.py at
build time. Do not edit: rebuild instead.

Each row: (class, method, flat function, new_X or None, argument count with
self, -1 for *args). The proxy module installs each as a _speedups.method,
with the generated function as its fallback."""
'''


class Row(NamedTuple):
    cls: str
    method: str
    flat: str
    make: str | None
    nargs: int


class UnknownForm(Exception):
    pass


def is_flat(node: ast.expr) -> str | None:
    """The name F when `node` is _LowLevel.F."""
    if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
            and node.value.id == "_LowLevel"):
        return node.attr
    return None


def plain_parameters(fn: ast.FunctionDef) -> tuple[list[str], str | None] | None:
    """The positional parameter names and the *args name, when the function
    takes nothing else (no positional-only or keyword-only parameters, no
    **kwargs). Defaults are allowed: a call that leaves one out goes to
    the generated function."""
    a = fn.args
    if a.posonlyargs or a.kwonlyargs or a.kwarg or not a.args:
        return None
    return [p.arg for p in a.args], a.vararg.arg if a.vararg else None


def passes_through(call: ast.expr, names: list[str], rest: str | None) -> str | None:
    """The flat function's name when `call` is _LowLevel.F(<names>, *rest),
    each parameter once, in order, nothing else."""
    if not isinstance(call, ast.Call) or call.keywords:
        return None
    flat = is_flat(call.func)
    args = list(call.args)
    if rest is not None:
        if not args or not (isinstance(args[-1], ast.Starred) and isinstance(args[-1].value, ast.Name)
                            and args[-1].value.id == rest):
            return None
        args.pop()
    if flat is None or len(args) != len(names):
        return None
    if not all(isinstance(x, ast.Name) and x.id == n for x, n in zip(args, names)):
        return None
    return flat


def forwarding(cls: str, fn: ast.FunctionDef) -> Row | None:
    """The row of a method of one of the two forwarding forms, else None."""
    params = plain_parameters(fn)
    if fn.decorator_list or params is None or len(fn.body) != 1:
        return None
    names, rest = params
    count = -1 if rest is not None else len(names)
    [stmt] = fn.body
    if isinstance(stmt, ast.Return) and stmt.value is not None:
        flat = passes_through(stmt.value, names, rest)
        return Row(cls, fn.name, flat, None, count) if flat else None
    if fn.name == "__init__" and isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Call):
        call = stmt.value
        init = is_flat(call.func)
        if (init is None or not init.endswith("_swiginit") or call.keywords or len(call.args) != 2
                or not (isinstance(call.args[0], ast.Name) and call.args[0].id == names[0])):
            return None
        make = passes_through(call.args[1], names[1:], rest)
        if make != "new_" + init[:-len("_swiginit")]:
            return None
        return Row(cls, fn.name, init, make, count)
    return None


# The other forms SWIG 4.1 writes in a class body (and the few the
# binding's own Python code adds), none of them a fast path.

def _text(*sources: str) -> Callable[[ast.stmt], bool]:
    """A statement written exactly as one of `sources`."""
    dumps = {ast.dump(ast.parse(s).body[0]) for s in sources}
    return lambda stmt: ast.dump(stmt) in dumps


def _docstring(stmt: ast.stmt) -> bool:
    return isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant) and isinstance(stmt.value.value, str)


def _assign(stmt: ast.stmt, name: str | None = None) -> ast.expr | None:
    """The value of `NAME = value` (one plain name target)."""
    if (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name)
            and (name is None or stmt.targets[0].id == name)):
        return stmt.value
    return None


def _member_property(stmt: ast.stmt) -> bool:
    """A record member: NAME = property(_LowLevel.X_get[, _LowLevel.X_set])."""
    value = _assign(stmt)
    return (isinstance(value, ast.Call) and isinstance(value.func, ast.Name) and value.func.id == "property"
            and not value.keywords and 1 <= len(value.args) <= 2 and all(is_flat(a) for a in value.args))


def _destructor(stmt: ast.stmt) -> bool:
    value = _assign(stmt, "__swig_destroy__")
    return value is not None and (is_flat(value) or "").startswith("delete_")


def _slots(stmt: ast.stmt) -> bool:
    value = _assign(stmt, "__slots__")
    return isinstance(value, ast.Tuple) and all(
        isinstance(e, ast.Constant) and isinstance(e.value, str) for e in value.elts)


def _static_forwarding(stmt: ast.stmt) -> bool:
    """@staticmethod def NAME(t): return _LowLevel.F(t) (frompointer)."""
    if not (isinstance(stmt, ast.FunctionDef) and len(stmt.decorator_list) == 1
            and isinstance(stmt.decorator_list[0], ast.Name) and stmt.decorator_list[0].id == "staticmethod"):
        return False
    params = plain_parameters(stmt)
    return (params is not None and len(stmt.body) == 1 and isinstance(stmt.body[0], ast.Return)
            and stmt.body[0].value is not None and passes_through(stmt.body[0].value, *params) is not None)


def _abstract_init(stmt: ast.stmt) -> bool:
    """The __init__ of a class without a constructor: it only raises."""
    return (isinstance(stmt, ast.FunctionDef) and stmt.name == "__init__" and not stmt.decorator_list
            and len(stmt.body) == 1 and isinstance(stmt.body[0], ast.Raise)
            and ast.unparse(stmt.body[0]).startswith("raise AttributeError('No constructor defined"))


OTHER_FORMS: dict[str, Callable[[ast.stmt], bool]] = {
    "docstring": _docstring,
    "thisown property": _text('thisown = property(lambda x: x.this.own(), lambda x, v: x.this.own(v), '
                              'doc="The membership flag")'),
    "__repr__": _text("__repr__ = _swig_repr"),
    "__swig_destroy__": _destructor,
    "__slots__": _slots,
    "member property": _member_property,
    "nondynamic __setattr__": _text("__setattr__ = _swig_setattr_nondynamic_class_variable(type.__setattr__)",
                                    "__setattr__ = _swig_setattr_nondynamic_instance_variable(object.__setattr__)"),
    "static forwarding method": _static_forwarding,
    "abstract __init__": _abstract_init,
    "__iter__ of a container": _text("def __iter__(self):\n    return self.iterator()"),
    "__iter__ of an iterator": _text("def __iter__(self):\n    return self"),
}


def describe(stmt: ast.stmt) -> str:
    """The name a statement defines, for the message."""
    if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return stmt.name
    if isinstance(stmt, ast.Assign) and isinstance(stmt.targets[0], ast.Name):
        return stmt.targets[0].id
    return type(stmt).__name__


def read_table(source: str, filename: str = "LowLevel.py") -> list[Row]:
    """The forwarding rows of every class of the module; raises UnknownForm
    naming every statement of a class body that is of no known form."""
    tree = ast.parse(source, filename)
    rows: list[Row] = []
    unknown: list[str] = []
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for stmt in node.body:
            row = forwarding(node.name, stmt) if isinstance(stmt, ast.FunctionDef) else None
            if row is not None:
                rows.append(row)
            elif not any(check(stmt) for check in OTHER_FORMS.values()):
                unknown.append("%s:%d: %s.%s: %s" % (filename, stmt.lineno, node.name, describe(stmt),
                                                     ast.unparse(stmt).splitlines()[0][:100]))
    if unknown:
        raise UnknownForm("\n".join(unknown))
    return rows


def render(rows: list[Row]) -> str:
    lines = [HEADER, "METHODS = ("]
    lines += ["    %r," % (tuple(row),) for row in rows]
    lines.append(")")
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: gen_fast_paths.py PROXY_MODULE OUTPUT", file=sys.stderr)
        return 2
    source, output = Path(argv[1]), Path(argv[2])
    try:
        rows = read_table(source.read_text(encoding="utf-8"), str(source))
    except UnknownForm as e:
        print("gen_fast_paths.py: statements of a form neither forwarding nor known "
              "(tools/gen_fast_paths.py, OTHER_FORMS):\n%s" % e, file=sys.stderr)
        return 1
    output.write_text(render(rows), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
