"""The tables of tables/: reading them, and the checks that hold them to the
headers and to each other.

Every table is tab-separated text: lines starting with "#" are comments, the
first other line names the columns, every later line is one row with exactly
that many fields. `load(root)` reads them all; `check(tables, root)` gives the
list of what is wrong (empty when nothing is), so that the build stops on a
row that says something the headers do not, and on a function, record or
attribute type the headers define and no row lists.

Standard library only: the build runs this with the interpreter it finds.
"""
from __future__ import annotations

import pathlib
import re
from dataclasses import dataclass, field

VERSIONS = ("2.40", "3.0", "3.2")
OUTPUTS = ("none", "caller-sized", "provider-sized", "record", "holder", "list", "attributes", "slot-event", "fixed")
METHODS = ("core", "added", "none")
REPRS = ("-", "bytelist", "ulonglist", "attrlist", "attribute", "version", "holder", "record")
# package: a class of the LowLevel module that the companion makes (_LowLevel has no type of it).
BINDINGS = ("declared", "generated", "box", "handle", "package", "none")
SET_FROM = ("-", "bytes", "void", "parameter")
# What each kind of byte output says of the function's output rule.
# The arguments after self an added method can take (binding/companion/arguments.h: kMaxArgs, self among them).
MAX_ADDED_ARGUMENTS = 7
OUTPUT_OF_KIND = {"bytes_out": "caller-sized", "bytes_out_last": "caller-sized", "bytes_sized": "provider-sized"}


class TableError(Exception):
    pass


def read(path: pathlib.Path, optional: tuple[str, ...] = ()) -> list[dict[str, str]]:
    """The rows of one table, as dictionaries by column name; only the
    `optional` columns may be empty."""
    rows: list[dict[str, str]] = []
    columns: list[str] = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if not columns:
            columns = fields
            continue
        if len(fields) != len(columns):
            raise TableError("%s:%d: %d fields, the table has %d columns (%s)"
                             % (path, number, len(fields), len(columns), " ".join(columns)))
        if any(not value and column not in optional for column, value in zip(columns, fields)):
            raise TableError("%s:%d: an empty field (write - for none)" % (path, number))
        rows.append(dict(zip(columns, fields)))
    if not columns:
        raise TableError("%s: no columns" % path)
    return rows


@dataclass(frozen=True)
class Param:
    """One argument of a function as a caller gives it: its name ("" for a C
    parameter no caller gives), the C parameters it stands for, its kind."""
    name: str
    c_names: tuple[str, ...]
    kind: str


@dataclass(frozen=True)
class Function:
    name: str
    version: str
    output: str
    method: str
    params: tuple[Param, ...]
    doc: str = "-"

    def python_params(self) -> list[Param]:
        return [p for p in self.params if p.name]


@dataclass(frozen=True)
class Member:
    record: str
    name: str
    ctype: str
    length: str        # the length member's name, a number of bytes (a fixed length), or "-"
    divisor: int       # the length member counts bits when 8
    set_from: str

    @property
    def fixed(self) -> int:
        """The fixed number of bytes the provider reads through the member (0: none)."""
        return int(self.length) if self.length.isdigit() else 0


@dataclass
class Tables:
    root: pathlib.Path
    constants: list[dict[str, str]]
    functions: list[Function]
    argument_kinds: dict[str, dict[str, str]]
    types: list[dict[str, str]]
    records: list[dict[str, str]]
    members: dict[str, list[Member]] = field(default_factory=dict)
    attributes: list[dict[str, str]] = field(default_factory=list)
    attribute_kinds: list[dict[str, str]] = field(default_factory=list)
    names: list[dict[str, str]] = field(default_factory=list)

    def record(self, name: str) -> dict[str, str]:
        return next(r for r in self.records if r["record"] == name)

    def classes(self) -> list[dict[str, str]]:
        return [t for t in self.types if t["class"] != "-"]

    def type_of(self, ctype: str) -> dict[str, str] | None:
        return next((t for t in self.types if t["ctype"] == ctype), None)

    def bound_records(self) -> list[dict[str, str]]:
        """The records _LowLevel has a class for."""
        return [r for r in self.records if r["binding"] not in ("none", "package")]

    def package_records(self) -> list[dict[str, str]]:
        """The records whose class the companion makes for LowLevel."""
        return [r for r in self.records if r["binding"] == "package"]

    def parameter_records(self) -> list[dict[str, str]]:
        """The records a mechanism's parameter can be, in the order tried."""
        return sorted((r for r in self.records if r["parameter"] != "-"), key=lambda r: int(r["parameter"]))


# The forms of the added methods whose call the companion makes from the form
# alone (added_functions.cpp's macros), by output rule and argument letters;
# any other added row is a call of its own (invoke_<name> there).
ADDED_FORMS = {("none", "SmO"): "INIT", ("none", "S"): "SESSION_ONLY", ("caller-sized", "SbB"): "CALLER_SIZED",
               ("provider-sized", "SbP"): "PROVIDER_SIZED"}


def letters(t: "Tables", f: Function) -> str:
    """The companion's argument codes of f's Python arguments."""
    return "".join(t.argument_kinds[p.kind]["letter"] for p in f.python_params())


def added_form(t: "Tables", f: Function) -> str:
    return ADDED_FORMS.get((f.output, letters(t, f)), "OWN")


def parse_param(text: str, where: str) -> Param:
    if ":" not in text:
        raise TableError("%s: argument %r has no :KIND" % (where, text))
    head, kind = text.rsplit(":", 1)
    if "=" in head:
        name, c_part = head.split("=", 1)
    else:
        c_part = head
        name = head.split("+", 1)[0]
    c_names = tuple(c_part.split("+"))
    if not all(re.fullmatch(r"\w+", c) for c in c_names) or (name and not re.fullmatch(r"\w+", name)):
        raise TableError("%s: argument %r is not NAME:KIND or NAME=C1+C2:KIND" % (where, text))
    return Param(name, c_names, kind)


def parse_members(rows: list[dict[str, str]]) -> dict[str, list[Member]]:
    members: dict[str, list[Member]] = {}
    for row in rows:
        length, divisor = row["length"], 1
        if "/" in length:
            length, by = length.split("/", 1)
            divisor = int(by)
        members.setdefault(row["record"], []).append(
            Member(row["record"], row["member"], row["ctype"], length, divisor, row["set_from"]))
    return members


def with_generated_records(types: list[dict[str, str]], records: list[dict[str, str]]) -> list[dict[str, str]]:
    """types.tsv's rows and, for each record the binding declares from its
    members (binding generated), the row that follows from that: its class
    and type its own name, raw access over the whole record, a record's
    repr, `this` in a slot; placed before the library class's row."""
    derived = [{"class": r["record"], "ctype": r["record"], "mangled": r["record"],
                "extent": "sizeof(%s)" % r["record"], "writable": "sizeof(%s)" % r["record"], "repr": "record",
                "slot": "yes"} for r in records if r["binding"] == "generated"]
    at = next((i for i, row in enumerate(types) if row["class"] == "CPKCS11Lib"), len(types))
    return types[:at] + derived + types[at:]


def load(root: pathlib.Path) -> Tables:
    folder = root / "tables"
    records = read(folder / "records.tsv")
    functions = []
    for row in read(folder / "functions.tsv"):
        where = "functions.tsv: " + row["name"]
        functions.append(Function(row["name"], row["version"], row["output"], row["method"],
                                  tuple(parse_param(p, where) for p in row["params"].split(" ")), row["doc"]))
    return Tables(
        root=root,
        constants=read(folder / "constants.tsv", optional=("note",)),
        functions=functions,
        argument_kinds={row["kind"]: row for row in read(folder / "argument_kinds.tsv")},
        types=with_generated_records(read(folder / "types.tsv"), records),
        records=records,
        members=parse_members(read(folder / "record_members.tsv")),
        attributes=read(folder / "attributes.tsv"),
        attribute_kinds=read(folder / "attribute_kinds.tsv"),
        names=read(folder / "names.tsv"))


# --- what the headers say ------------------------------------------------------

def header_structs(defs: str) -> dict[str, list[tuple[str, str]]]:
    """Every `typedef struct X {...} X;` of a header (pkcs11_defs.h,
    pkcs11_3x_defs.h) whose members are declared one by one: their names and
    types, in order (an array's type as TYPE[N])."""
    structs: dict[str, list[tuple[str, str]]] = {}
    for m in re.finditer(r"typedef struct (\w+) \{(.*?)\} \1;", defs, re.S):
        members = []
        for line in m.group(2).split(";"):
            line = re.sub(r"/\*.*?\*/", "", line, flags=re.S).strip()
            if not line:
                continue
            if len(line.split()) < 2:
                break    # a member list made by a macro (the 3.x function lists): no record's
            ctype, name = line.rsplit(None, 1)
            array = re.fullmatch(r"(\w+)\[(\d+)\]", name)
            if array:
                name, ctype = array.group(1), "%s[%s]" % (ctype, array.group(2))
            members.append((name, ctype))
        else:
            structs[m.group(1)] = members
    return structs


def header_function_list(defs: str) -> list[tuple[str, list[str]]]:
    """The entries of CK_FUNCTION_LIST, in order: name and parameter names."""
    body = re.search(r"struct CK_FUNCTION_LIST \{(.*?)\};", defs, re.S)
    if not body:
        raise TableError("pkcs11_defs.h: no struct CK_FUNCTION_LIST")
    entries = []
    for m in re.finditer(r"CK_ENTRY\((\w+), \((.*?)\)\);", body.group(1), re.S):
        params = [p.split()[-1] for p in " ".join(m.group(2).split()).split(",")]
        entries.append((m.group(1), params))
    return entries


def _macros(text: str) -> dict[str, tuple[list[str], str]]:
    """The function-like and plain #defines of a header: name -> (parameters, body)."""
    joined = text.replace("\\\n", " ")
    found = {}
    for m in re.finditer(r"^#define (\w+)(\(([^)]*)\))? (.*)$", joined, re.M):
        params = [p.strip() for p in m.group(3).split(",")] if m.group(2) else []
        found[m.group(1)] = (params, m.group(4))
    return found


def _expand(text: str, macros: dict[str, tuple[list[str], str]], depth: int = 0) -> str:
    """`text` with the entry-list macros of `macros` expanded (arguments pasted with ##)."""
    if depth > 8:
        raise TableError("pkcs11_3x_defs.h: the entry macros nest too deeply")

    def one(m: re.Match) -> str:
        params, body = macros[m.group(1)]
        args = [a.strip() for a in m.group(2).split(",")] if m.group(2) is not None else []
        if len(args) != len(params):
            raise TableError("pkcs11_3x_defs.h: %s takes %d arguments" % (m.group(1), len(params)))
        for p, a in zip(params, args):
            body = re.sub(r"\b%s\b" % p, lambda x: a, body)
        return _expand(re.sub(r"\s*##\s*", "", body), macros, depth + 1)

    names = [n for n in macros if n.startswith("CK_") and n.endswith("ENTRIES") or "_ENTRIES_" in n]
    if not names:
        return text
    pattern = r"\b(%s)\b(?:\(([^()]*)\))?" % "|".join(map(re.escape, sorted(names, key=len, reverse=True)))
    return re.sub(pattern, one, text)


def header_function_list_3x(defs_3x: str) -> list[tuple[str, list[str]]]:
    """The entries CK_FUNCTION_LIST_3_2 adds after its 2.40 base, in order:
    name and parameter names (its entry macros expanded)."""
    body = re.search(r"struct CK_FUNCTION_LIST_3_2 \{(.*?)\}", defs_3x, re.S)
    if not body:
        raise TableError("pkcs11_3x_defs.h: no struct CK_FUNCTION_LIST_3_2")
    text = _expand(body.group(1), _macros(defs_3x))
    entries = []
    for m in re.finditer(r"CK_ENTRY\((\w+), \((.*?)\)\)", " ".join(text.split()), re.S):
        params = [p.split()[-1] for p in " ".join(m.group(2).split()).split(",")]
        entries.append((m.group(1), params))
    return entries


def core_methods(lib_h: str) -> list[str]:
    """The C_ methods CPKCS11Lib's core declares (core/pkcs11lib.h)."""
    return re.findall(r"^\s+CK_RV (C_\w+)\(", lib_h, re.M)


# --- the checks -------------------------------------------------------------------

def _both_ways(errors: list[str], what: str, listed, defined, where_listed: str, where_defined: str) -> None:
    for name in sorted(set(listed) - set(defined)):
        errors.append("%s %s: listed in %s, not defined by %s" % (what, name, where_listed, where_defined))
    for name in sorted(set(defined) - set(listed)):
        errors.append("%s %s: defined by %s, no row in %s" % (what, name, where_defined, where_listed))


def _duplicates(errors: list[str], table: str, names) -> None:
    seen: set[str] = set()
    for name in names:
        if name in seen:
            errors.append("%s: %s has two rows" % (table, name))
        seen.add(name)


def ulong_typedefs(defs: str) -> set[str]:
    """CK_ULONG and every typedef of it (of a typedef of it too) in the text of headers."""
    typedefs = re.findall(r"^typedef (\w+) (\w+);$", defs, re.M)
    ulongs = {"CK_ULONG"}
    while {n for b, n in typedefs if b in ulongs} - ulongs:
        ulongs |= {n for b, n in typedefs if b in ulongs}
    return ulongs


def _check_function_list(errors: list[str], rows: list[Function], entries: list[tuple[str, list[str]]],
                         structure: str, header: str, what: str) -> None:
    """The rows against a function list's entries: names, order, C parameters."""
    listed = [(f.name, [c for p in f.params for c in p.c_names]) for f in rows]
    _both_ways(errors, "function", [n for n, _ in listed], [n for n, _ in entries], "functions.tsv",
               "%s (%s)" % (structure, header))
    if [n for n, _ in listed] == [n for n, _ in entries]:
        for (name, params), (_, declared) in zip(listed, entries):
            if params != declared:
                errors.append("functions.tsv: %s's C parameters are %s, %s's %s"
                              % (name, ",".join(params), structure, ",".join(declared)))
    elif not errors:
        errors.append("functions.tsv: %s are not in %s's order" % (what, structure))


def check(t: Tables) -> list[str]:
    errors: list[str] = []
    defs = (t.root / "core" / "pkcs11_defs.h").read_text(encoding="utf-8")
    defs_3x = (t.root / "core" / "pkcs11_3x_defs.h").read_text(encoding="utf-8")
    lib_h = (t.root / "core" / "pkcs11lib.h").read_text(encoding="utf-8")
    constants = {row["name"] for row in t.constants}

    # functions
    _duplicates(errors, "functions.tsv", [f.name for f in t.functions])
    for f in t.functions:
        where = "functions.tsv: %s" % f.name
        if f.version not in VERSIONS:
            errors.append("%s: version %s is none of %s" % (where, f.version, ", ".join(VERSIONS)))
        if f.output not in OUTPUTS:
            errors.append("%s: output %s is none of %s" % (where, f.output, ", ".join(OUTPUTS)))
        if f.method not in METHODS:
            errors.append("%s: method %s is none of %s" % (where, f.method, ", ".join(METHODS)))
        if f.method == "core" and f.version != "2.40":
            errors.append("%s: a %s function with a method of version %s" % (where, f.method, f.version))
        if f.method == "added" and len(f.python_params()) > MAX_ADDED_ARGUMENTS:
            errors.append("%s: %d arguments, more than an added method takes (%d: arguments.h's kMaxArgs)"
                          % (where, len(f.python_params()), MAX_ADDED_ARGUMENTS))
        if (f.doc == "-") != (f.method != "added"):
            errors.append("%s: %s" % (where, "an added method needs its docstring" if f.method == "added"
                                      else "only an added method's row has a docstring"))
        for p in f.params:
            kind = t.argument_kinds.get(p.kind)
            if kind is None:
                errors.append("%s: argument %s has kind %s, no row of argument_kinds.tsv" % (where, p.name, p.kind))
                continue
            if (kind["letter"] == "-") != (not p.name) and f.method != "none":
                errors.append("%s: argument %s of kind %s %s" % (
                    where, p.name or "+".join(p.c_names), p.kind,
                    "takes no Python argument" if p.name else "needs a Python argument"))
            if f.method == "core" and p.name and kind["call"] == "-":
                errors.append("%s: argument %s of kind %s, which no core method's call takes" % (where, p.name, p.kind))
            if p.kind in OUTPUT_OF_KIND and OUTPUT_OF_KIND[p.kind] != f.output:
                errors.append("%s: a %s argument in a function whose output is %s" % (where, p.kind, f.output))
    letters_seen: dict[str, str] = {}
    for kind, row in t.argument_kinds.items():
        if row["letter"] != "-" and letters_seen.setdefault(row["letter"], kind) != kind:
            errors.append("argument_kinds.tsv: %s and %s have the letter %s" % (letters_seen[row["letter"]], kind,
                                                                             row["letter"]))
    _both_ways(errors, "argument kind", t.argument_kinds, {p.kind for f in t.functions for p in f.params},
               "argument_kinds.tsv", "the arguments of functions.tsv")
    counts = {v: sum(1 for f in t.functions if f.version == v) for v in VERSIONS}
    for version, count in (("2.40", 68), ("3.0", 24), ("3.2", 12)):
        if counts[version] != count:
            errors.append("functions.tsv: %d functions of %s, PKCS#11 %s has %d" % (counts[version], version, version,
                                                                                   count))
    _check_function_list(errors, [f for f in t.functions if f.version == "2.40"], header_function_list(defs),
                         "CK_FUNCTION_LIST", "core/pkcs11_defs.h", "the 2.40 rows")
    _check_function_list(errors, [f for f in t.functions if f.version != "2.40"],
                         header_function_list_3x(defs_3x), "CK_FUNCTION_LIST_3_2", "core/pkcs11_3x_defs.h",
                         "the 3.0 and 3.2 rows")
    _both_ways(errors, "core method", [f.name for f in t.functions if f.method == "core"], core_methods(lib_h),
               "functions.tsv (method core)", "CPKCS11Lib (core/pkcs11lib.h)")

    # types
    _duplicates(errors, "types.tsv", [row["mangled"] for row in t.types])
    _duplicates(errors, "types.tsv", [row["class"] for row in t.classes()])
    for row in t.types:
        if row["repr"] not in REPRS:
            errors.append("types.tsv: %s: repr %s is none of %s" % (row["mangled"], row["repr"], ", ".join(REPRS)))
        if row["slot"] not in (("yes", "no") if row["class"] != "-" else ("-",)):
            errors.append("types.tsv: %s: slot %s" % (row["mangled"], row["slot"]))

    # records
    _duplicates(errors, "records.tsv", [r["record"] for r in t.records])
    structs = header_structs(defs)
    # Every 2.40 structure is a row; a 3.x structure (pkcs11_3x_defs.h) is one when a class or copy needs it.
    with_members = [r["record"] for r in t.records if r["binding"] not in ("box", "handle")]
    structs_3x = {name: members for name, members in header_structs(defs_3x).items() if name in with_members}
    _both_ways(errors, "record", with_members, {**structs, **structs_3x}, "records.tsv",
               "core/pkcs11_defs.h or core/pkcs11_3x_defs.h")
    structs.update(structs_3x)
    ulongs_all = ulong_typedefs(defs + defs_3x)
    _both_ways(errors, "record", t.members, with_members, "record_members.tsv", "records.tsv (with members)")
    for r in t.records:
        name = r["record"]
        where = "records.tsv: %s" % name
        if r["binding"] not in BINDINGS:
            errors.append("%s: binding %s is none of %s" % (where, r["binding"], ", ".join(BINDINGS)))
        has_class = t.type_of(name) is not None and t.type_of(name)["class"] == name
        if has_class != (r["binding"] not in ("none", "package")):
            errors.append("%s: binding %s, %s" % (where, r["binding"],
                                                 "a class in types.tsv" if has_class else "no class in types.tsv"))
        if r["parameter"] != "-" and r["binding"] in ("none", "package"):
            errors.append("%s: a parameter record without a class" % where)
        for mechanism in r["mechanisms"].split(",") if r["mechanisms"] != "-" else ():
            if mechanism not in constants:
                errors.append("%s: mechanism %s is no constant of constants.tsv" % (where, mechanism))
        declared = structs.get(name)
        members = t.members.get(name, [])
        if declared is not None and [(m.name, m.ctype) for m in members] != declared:
            errors.append("%s: record_members.tsv gives %s, pkcs11_defs.h %s" % (
                where, ", ".join("%s %s" % (m.ctype, m.name) for m in members),
                ", ".join("%s %s" % (c, n) for n, c in declared)))
        names = {m.name for m in members}
        for m in members:
            is_pointer = m.ctype.endswith("_PTR")
            if m.length != "-" and m.length not in names and not (m.fixed and r["binding"] == "package"):
                errors.append("%s: %s's length member %s is no member of it" % (where, m.name, m.length))
            if m.set_from not in SET_FROM:
                errors.append("%s: %s is set from %s, none of %s" % (where, m.name, m.set_from, ", ".join(SET_FROM)))
            if r["binding"] in ("generated", "package") and is_pointer and (m.set_from == "-" or m.length == "-"):
                errors.append("%s: pointer member %s needs its length member and what it is set from"
                              % (where, m.name))
            if r["binding"] == "generated" and m.divisor != 1:
                errors.append("%s: %s's length counts bits: the binding's pointer members take byte counts"
                              % (where, m.name))
            if m.set_from != "-" and not is_pointer:
                errors.append("%s: %s is set from %s but is no pointer" % (where, m.name, m.set_from))
            if r["binding"] == "package" and m.set_from not in ("-", "bytes"):
                errors.append("%s: %s is set from %s: the package's records take ckbytelists only"
                              % (where, m.name, m.set_from))
            if r["binding"] == "package" and not is_pointer and m.ctype not in ulongs_all:
                errors.append("%s: %s is of type %s: the package's records hold pointers and CK_ULONGs only"
                              % (where, m.name, m.ctype))
    # A class of a PKCS#11 structure or CK_ULONG type is a record of the table.
    ulongs = {"CK_ULONG"}
    typedefs = re.findall(r"^typedef (\w+) (\w+);$", defs, re.M)
    while {n for b, n in typedefs if b in ulongs} - ulongs:
        ulongs |= {n for b, n in typedefs if b in ulongs}
    _both_ways(errors, "record class", [r["record"] for r in t.bound_records()],
               [c["class"] for c in t.classes() if c["ctype"] in structs or c["ctype"] in ulongs],
               "records.tsv", "types.tsv (the classes of PKCS#11 types)")
    orders = [int(r["parameter"]) for r in t.parameter_records()]
    if orders != list(range(1, len(orders) + 1)):
        errors.append("records.tsv: the parameter places are %s, not 1, 2, ..." % orders)

    # attributes
    _duplicates(errors, "attributes.tsv", [row["attribute"] for row in t.attributes])
    kinds = [row["kind"] for row in t.attribute_kinds]
    _duplicates(errors, "attribute_kinds.tsv", kinds)
    if [int(row["code"]) for row in t.attribute_kinds] != list(range(len(kinds))):
        errors.append("attribute_kinds.tsv: the codes are not 0, 1, ... in order")
    for row in t.attributes:
        if row["kind"] not in kinds:
            errors.append("attributes.tsv: %s has kind %s, no row of attribute_kinds.tsv" % (row["attribute"],
                                                                                           row["kind"]))
    _both_ways(errors, "attribute type", [row["attribute"] for row in t.attributes],
               [n for n in constants if n.startswith("CKA_")], "attributes.tsv", "constants.tsv")

    # the package's own names
    _duplicates(errors, "names.tsv", [row["name"] for row in t.names])
    values: dict[tuple[str, int], str] = {}
    for row in t.names:
        where = "names.tsv: %s" % row["name"]
        if row["name"] in constants:
            errors.append("%s: a constant of constants.tsv, which _LowLevel publishes" % where)
        if not re.fullmatch(r"CK[A-Z]?_\w+", row["name"]):
            errors.append("%s: not a PKCS#11 constant's name" % where)
        if not re.fullmatch(r"0x[0-9A-F]+", row["value"]):
            errors.append("%s: value %s is not in hex (0x and upper-case digits)" % (where, row["value"]))
            continue
        if row["version"] not in VERSIONS:
            errors.append("%s: version %s is none of %s" % (where, row["version"], ", ".join(VERSIONS)))
        if not re.fullmatch(r"CK_\w+(:\w+)?", row["type"]):
            errors.append("%s: type %s is not CK_TYPE or CK_FLAGS:FIELD" % (where, row["type"]))
        key = (row["type"], int(row["value"], 16))
        if key in values and not _aliases(values[key], row["name"]):
            errors.append("%s: the value of %s among the %s names" % (where, values[key], row["type"]))
        values.setdefault(key, row["name"])
    return errors


# Names PKCS#11 gives one value twice: the older name and the newer one.
NAME_ALIASES = {("CK_SP800_108_OPTIONAL_COUNTER", "CK_SP800_108_COUNTER")}


def _aliases(first: str, second: str) -> bool:
    return (first, second) in NAME_ALIASES


def load_checked(root: pathlib.Path) -> Tables:
    tables = load(root)
    errors = check(tables)
    if errors:
        raise TableError("the tables do not agree with the headers or each other:\n  " + "\n  ".join(errors))
    return tables
