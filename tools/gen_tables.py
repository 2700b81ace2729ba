#!/usr/bin/env python3
"""Writes, from the tables of tables/ (tools/tables.py reads and checks them),
every per-function, per-record and per-class list the binding, the companion
and the package go by. Run by the build:

    gen_tables.py SOURCE_ROOT GENERATED_DIR PACKAGE_DIR

Stops (exit status 1, naming each fault) when a table disagrees with the
headers or with another table. Into GENERATED_DIR:
  extents.h             the raw-memory extent of every type (extents.i)
  registered_classes.h  the classes swigregister knows, with their delete_X (registration.i)
  this_slots.i          the proxies that keep `this` in a slot (objects.i)
  repr_classes.i        each class's repr (repr.i)
  mechanism_records.i   the SWIG declarations of the parameter records (mechanisms.i)
  pointer_members.def   their pointer members and the parameter order (mechanisms.i, mechanism_records.h)
  record_kinds.def      what the binding knows of each parameter record (mechanism_records.h)
  functions.def         every function, for the companion's method tables
  records.def           every record and its pointer members, for the companion's copies
  attribute_kinds.h     the attribute kinds and their codes, for the companion's reader
  concurrent_methods.def  the concurrent class's methods with their core calls (companion/concurrent.cpp)
  added_functions.def   the methods the companion adds, by form, with their docstrings (added_functions.cpp)
  swig_types.def        the SWIG types the companion finds in _LowLevel's registry (types.h)
  sized_functions.def   the byte-output functions the native helpers call (helpers_sized.cpp)
  record_fields.def     the number members of the records the information functions fill (record_fields.cpp)
  package_records.def   the records whose LowLevel class the companion makes, with their members (message_records.cpp)
and into PACKAGE_DIR `_tables.py`, the same facts for the package's Python, and
`_names.py`, every constant of constants.tsv and names.tsv by name.
A file is rewritten only when its text changes.
"""
from __future__ import annotations

import pathlib
import re
import sys
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tables as T  # noqa: E402

HEADER = "Generated from tables/%s by tools/gen_tables.py; do not edit."


def c_comment(source: str, text: str) -> list[str]:
    """A C comment naming the tables a file comes from, then `text`."""
    lines = textwrap.dedent(text).strip("\n").split("\n")
    return ["/* " + HEADER % source] + [" * " + line if line else " *" for line in lines] + [" */"]


def extents(t: T.Tables) -> str:
    out = c_comment("types.tsv", """\
    Rows of object_extent's table in extents.i: {type, bytes cdata may read, bytes
    memmove may write}. A type without a row gets no raw access.
    """)
    out += ["{SWIGTYPE_p_%s, %s, %s}," % (row["mangled"], row["extent"], row["writable"]) for row in t.types]
    return "\n".join(out) + "\n"


def registered_classes(t: T.Tables) -> str:
    out = c_comment("types.tsv", """\
    The classes swigregister records, by name and SWIG type: X(name, mangled).
    registration.i expands it for the declarations and the table of their delete_X.
    """)
    out += ["#define LOWLEVEL_REGISTERED_CLASSES(X) \\"]
    out += ["  X(%s, %s) \\" % (row["class"], row["mangled"]) for row in t.classes()]
    out += ["  /* end */"]
    return "\n".join(out) + "\n"


def this_slots(t: T.Tables) -> str:
    out = c_comment("types.tsv", """\
    The proxy classes that keep their `this` in a slot (objects.i's macro).
    """)
    out += ["%%lowlevel_this_slot(%s)" % row["ctype"] for row in t.classes() if row["slot"] == "yes"]
    return "\n".join(out) + "\n"


def repr_classes(t: T.Tables) -> str:
    out = c_comment("types.tsv", """\
    Each class's repr: repr.i sets __repr__ from this list.
    """)
    out += ["%pythoncode %{", "_REPR_CLASSES = ("]
    out += ["    (%s, _repr_%s)," % (row["class"], row["repr"]) for row in t.classes() if row["repr"] != "-"]
    out += [")", "%}"]
    return "\n".join(out) + "\n"


def swig_type(t: T.Tables, ctype: str, ulongs: set[str], where: str) -> tuple[str, str]:
    """How SWIG sees a member's type: CK_ULONG spelled `unsigned long`, so
    that argument messages name the C type; (type, array suffix)."""
    array = re.fullmatch(r"(\w+)\[(\d+)\]", ctype)
    base, suffix = (array.group(1), "[%s]" % array.group(2)) if array else (ctype, "")
    spelled = {"CK_BYTE": "unsigned char", "CK_BBOOL": "unsigned char", "CK_BYTE_PTR": "unsigned char *",
               "CK_VOID_PTR": "void *"}
    if base in spelled:
        return spelled[base], suffix
    if base in ulongs:
        return "unsigned long", suffix
    raise T.TableError("%s: no SWIG spelling for the member type %s" % (where, ctype))


def pointer_members(t: T.Tables, record: str) -> list[T.Member]:
    return [m for m in t.members.get(record, []) if m.set_from != "-"]


def ulong_types(t: T.Tables) -> set[str]:
    """CK_ULONG and every typedef of it (of a typedef of it too) in pkcs11_defs.h."""
    defs = (t.root / "core" / "pkcs11_defs.h").read_text(encoding="utf-8")
    typedefs = re.findall(r"^typedef (\w+) (\w+);$", defs, re.M)
    ulongs = {"CK_ULONG"}
    while True:
        more = {name for base, name in typedefs if base in ulongs} - ulongs
        if not more:
            break
        ulongs |= more
    return ulongs


def mechanism_records(t: T.Tables) -> str:
    ulongs = ulong_types(t)
    out = c_comment("records.tsv and record_members.tsv", """\
    The records mechanisms.i declares to SWIG, in the order of the module's classes.
    """)
    for row in t.records:
        name = row["record"]
        if row["binding"] == "box":
            out += ["", "%%ulong_box(%s)" % name]
            continue
        if row["binding"] != "generated":
            continue
        out += ["", "typedef struct %s {" % name]
        for m in t.members[name]:
            spelled, suffix = swig_type(t, m.ctype, ulongs, "record_members.tsv: %s.%s" % (name, m.name))
            out.append("  %s%s%s%s;" % (spelled, "" if spelled.endswith("*") else " ", m.name, suffix))
        out.append("} %s;" % name)
        init = "(void)0" if row["init"] == "-" else row["init"]
        if pointer_members(t, name):
            out.append("%%referenced_record(%s, %s)" % (name, init))
        elif row["init"] != "-":
            out += ["%%extend %s {" % name, "  %s() {" % name, "    %s *record = new %s();" % (name, name),
                    "    %s;" % init, "    return record;", "  }", "}"]
    return "\n".join(out) + "\n"


def pointer_members_def(t: T.Tables) -> str:
    out = c_comment("records.tsv and record_members.tsv", """\
    The pointer members of the records the binding declares, and the records a mechanism's
    parameter can be. Read by mechanisms.i (as SWIG macros for the members' typemaps),
    mechanism_records.h (as C++ tables for the checks before a call) and tools/gen_stubs.py.

    LOWLEVEL_POINTER_MEMBER(record, slot, pointer member, length member, set from)
      The length member says how many bytes the provider reads through the pointer member.
      A record's members are adjacent, their slots counting from 0. Set from: `bytes`
      (None or a ckbytelist), `void` (the same for a void * member), `parameter` (None, a
      ckbytelist or one of the records below).
    LOWLEVEL_PARAMETER_TYPE(record)
      A record CK_MECHANISM.pParameter takes, in the order they are tried.
    """)
    out.append("")
    for row in t.bound_records():
        for slot, m in enumerate(pointer_members(t, row["record"])):
            out.append("LOWLEVEL_POINTER_MEMBER(%s, %d, %s, %s, %s)" % (row["record"], slot, m.name, m.length,
                                                                      m.set_from))
    out.append("")
    out += ["LOWLEVEL_PARAMETER_TYPE(%s)" % row["record"] for row in t.parameter_records()]
    return "\n".join(out) + "\n"


def record_kinds(t: T.Tables) -> str:
    out = c_comment("records.tsv and types.tsv", """\
    Every kind of object a mechanism's parameter can be, with the size the provider may read
    of it (mechanism_records.h's kRecordKinds): LOWLEVEL_REFERENCED(record) for a record with
    pointer members, LOWLEVEL_PLAIN(record, size) for one without.
    """)
    referenced = [r["record"] for r in t.bound_records() if pointer_members(t, r["record"])]
    out += ["LOWLEVEL_REFERENCED(%s)," % name for name in referenced]
    for row in t.parameter_records():
        if row["record"] not in referenced:
            extent = t.type_of(row["record"])
            out.append("LOWLEVEL_PLAIN(%s, %s)," % (row["record"], extent["extent"]))
    return "\n".join(out) + "\n"


def functions_def(t: T.Tables) -> str:
    out = c_comment("functions.tsv and argument_kinds.tsv", """\
    Every PKCS#11 function, in the order of the function lists, one row each:
      LOWLEVEL_FUNCTION(name, version, method, output, "letters", "parameters")
    version: 240, 300 or 320. method: core (CPKCS11Lib's core has it), added (the companion
    adds it), none. output: none, caller_sized, provider_sized, record, holder, list,
    attributes, slot_event, fixed. letters: one per Python argument after self, the codes of
    the companion's method tables; parameters: their names, comma-separated.
    Define LOWLEVEL_FUNCTION, include this file inside a table, undefine it; filter on
    method or version in the macro to take the rows a table needs.
    """)
    for f in t.functions:
        params = f.python_params()
        letters = "".join(t.argument_kinds[p.kind]["letter"] for p in params)
        out.append('LOWLEVEL_FUNCTION(%s, %s, %s, %s, "%s", "%s")' % (
            f.name, f.version.replace(".", "").ljust(3, "0"), f.method, f.output.replace("-", "_"),
            letters if f.method != "none" else "", ",".join(p.name for p in params) if f.method != "none" else ""))
    return "\n".join(out) + "\n"


def records_def(t: T.Tables) -> str:
    out = c_comment("records.tsv and record_members.tsv", """\
    Every record but the package's (package_records.def), and the pointer members of each, for
    the companion's deep copies:
      LOWLEVEL_RECORD(record, binding, parameter place or 0, pointer member count)
      LOWLEVEL_RECORD_POINTER(record, pointer member, length member, divisor, set from)
    binding: declared, generated, box, handle or none (no class: the record is known to the
    tables only); the length member counts bytes (divisor 1) or bits (8). Define both
    macros, include this file, undefine them.
    """)
    for row in t.records:
        if row["binding"] == "package":
            continue
        pointers = [m for m in t.members.get(row["record"], []) if m.length != "-"]
        out.append("LOWLEVEL_RECORD(%s, %s, %s, %d)" % (row["record"], row["binding"],
                                                       0 if row["parameter"] == "-" else row["parameter"],
                                                       len(pointers)))
        for m in pointers:
            out.append("LOWLEVEL_RECORD_POINTER(%s, %s, %s, %d, %s)" % (row["record"], m.name, m.length, m.divisor,
                                                                         m.set_from.replace("-", "none")))
    return "\n".join(out) + "\n"


def package_records_def(t: T.Tables) -> str:
    out = c_comment("records.tsv and record_members.tsv", """\
    The records whose class of the LowLevel module the companion makes (binding package; the
    structures of pkcs11_defs.h and pkcs11_3x_defs.h), each row followed by its members in the
    structure's order:
      LOWLEVEL_PACKAGE_RECORD(record)
      LOWLEVEL_PACKAGE_NUMBER(record, member): a CK_ULONG, an int in Python
      LOWLEVEL_PACKAGE_POINTER(record, member, length member, divisor): a CK_BYTE_PTR set from
        None or a ckbytelist; the length member counts bytes (divisor 1) or bits (8)
      LOWLEVEL_PACKAGE_FIXED(record, member, bytes): the same, the provider reading that many
        bytes always
    Define the four macros, include this file, undefine them.
    """)
    for row in t.package_records():
        out.append("LOWLEVEL_PACKAGE_RECORD(%s)" % row["record"])
        for m in t.members[row["record"]]:
            if m.set_from == "-":
                out.append("LOWLEVEL_PACKAGE_NUMBER(%s, %s)" % (row["record"], m.name))
            elif m.fixed:
                out.append("LOWLEVEL_PACKAGE_FIXED(%s, %s, %d)" % (row["record"], m.name, m.fixed))
            else:
                out.append("LOWLEVEL_PACKAGE_POINTER(%s, %s, %s, %d)" % (row["record"], m.name, m.length, m.divisor))
    return "\n".join(out) + "\n"


def attribute_kinds_h(t: T.Tables) -> str:
    out = c_comment("attribute_kinds.tsv and attributes.tsv", """\
    The attribute kinds with the codes helpers.py hands the companion's reader, and the kind
    of every CKA_ type:
      LOWLEVEL_ATTRIBUTE_KINDS(X): X(kind, code, "text")
      LOWLEVEL_ATTRIBUTE_TYPES(X): X(CKA_name, kind)
    An enum of the codes: #define X(kind, code, text) k##kind = code, then expand.
    """)
    out += ["#ifndef PKCS11_LOWLEVEL_ATTRIBUTE_KINDS_H", "#define PKCS11_LOWLEVEL_ATTRIBUTE_KINDS_H", "",
            "#define LOWLEVEL_ATTRIBUTE_KINDS(X) \\"]
    out += ['  X(%s, %s, "%s") \\' % (row["kind"], row["code"], row["text"]) for row in t.attribute_kinds]
    out += ["  /* end */", "", "#define LOWLEVEL_ATTRIBUTE_TYPES(X) \\"]
    out += ["  X(%s, %s) \\" % (row["attribute"], row["kind"]) for row in t.attributes]
    out += ["  /* end */", "", "#endif"]
    return "\n".join(out) + "\n"


def c_string(text: str) -> str:
    """A docstring of the table (\\n for a line break) as C string literals."""
    lines = text.split("\\n")
    quoted = ['"%s"' % (line.replace("\\", "\\\\").replace('"', '\\"') + ("\\n" if i < len(lines) - 1 else ""))
              for i, line in enumerate(lines)]
    return "\n    ".join(quoted)


def core_call(t: T.Tables, f: T.Function) -> str:
    """The core method's call on the converted arguments `a` (self is a[0])."""
    args = []
    for i, p in enumerate(f.python_params(), 1):
        call = t.argument_kinds[p.kind]["call"]
        if call == "-":
            raise T.TableError("functions.tsv: %s: argument %s of kind %s has no call in argument_kinds.tsv"
                               % (f.name, p.name, p.kind))
        args.append(call.replace("{i}", str(i)))
    return "%s(%s)" % (f.name, ", ".join(args))


def concurrent_methods(t: T.Tables) -> str:
    out = c_comment("functions.tsv and argument_kinds.tsv", """\
    The methods of ConcurrentCPKCS11Lib (companion/concurrent.h), one per row with method core:
      LOWLEVEL_METHOD(name, "argument codes after self", call)
      LOWLEVEL_RECORD_METHOD(name, "argument codes after self", call): one that fills a record
        (output record), which the plain class also calls straight (concurrent::direct)
    call: the core method's call on `lib`, its arguments in the helpers LOWLEVEL_IN(i),
    LOWLEVEL_H(i), LOWLEVEL_M(i), LOWLEVEL_REC(T, i) and a[i] that the includer defines.
    """)
    for f in t.functions:
        if f.method == "core":
            macro = "LOWLEVEL_RECORD_METHOD" if f.output == "record" else "LOWLEVEL_METHOD"
            out.append('%s(%s, "%s", %s)' % (macro, f.name, T.letters(t, f), core_call(t, f)))
    return "\n".join(out) + "\n"


def added_functions(t: T.Tables) -> str:
    out = c_comment("functions.tsv and argument_kinds.tsv", """\
    The methods the companion adds (companion/added_functions.h), one per row with method
    added, by form (the output rule and the argument codes):
      LOWLEVEL_INIT(name, parameters, doc): session, mechanism (None: a null pointer), key
      LOWLEVEL_CALLER_SIZED(name, parameters, doc), LOWLEVEL_PROVIDER_SIZED(...): session, a
        part in (not empty), a byte output sized that way
      LOWLEVEL_SESSION_ONLY(name, parameters, doc): a session only
      LOWLEVEL_INIT3, LOWLEVEL_SESSION_ONLY3: the same forms for an entry of 3.0 or 3.2 (its
        list the interface in use, call_entry3)
      LOWLEVEL_OWN(name, "argument codes", parameters, doc): a call of its own, invoke_<name>
        in added_functions.cpp (the build fails without it)
    parameters: comma-separated, for keywords and signatures.
    """)
    for f in t.functions:
        if f.method != "added":
            continue
        form = T.added_form(t, f)
        if f.version != "2.40" and form != "OWN":
            form += "3"
        params = '"%s"' % ",".join(p.name for p in f.python_params())
        head = '"%s", %s' % (T.letters(t, f), params) if form == "OWN" else params
        out.append("LOWLEVEL_%s(%s, %s,\n    %s)" % (form, f.name, head, c_string(f.doc)))
    return "\n".join(out) + "\n"


def swig_types(t: T.Tables) -> str:
    out = c_comment("types.tsv", """\
    The SWIG types the companion finds in _LowLevel's registry (companion/types.h), by the
    name after SWIG's "_p_": LOWLEVEL_TYPE(mangled). Every type of the table: one the
    companion names and the table lacks does not compile.
    """)
    out += ["LOWLEVEL_TYPE(%s)" % row["mangled"] for row in t.types]
    return "\n".join(out) + "\n"


SIZED_OUTPUTS = {"bytes_out": "caller-sized", "bytes_sized": "provider-sized"}


def sized_functions(t: T.Tables) -> list[T.Function]:
    """The functions of a session, maybe byte inputs, and a sized byte output
    whose length the provider writes back (its length parameter a pointer,
    pul...: not C_GenerateRandom's): those the native helpers' caller_sized
    and provider_sized call. The core's, of a session and at most one input;
    then the added message functions of a session, a message parameter and
    byte inputs (C_EncryptMessage, C_DecryptMessage, C_SignMessage)."""
    found = []
    for f in t.functions:
        params = f.python_params()
        kinds = [p.kind for p in params]
        if not (kinds and kinds[0] == "session" and kinds[-1] in SIZED_OUTPUTS and
                params[-1].c_names[-1].startswith("pul")):
            continue
        if f.method == "core" and kinds[1:-1] in ([], ["bytes"]):
            found.append(f)
        elif f.method == "added" and kinds[-1] == "bytes_out" and kinds[1:2] == ["parameter"] and \
                kinds[2:-1] and all(k == "bytes" for k in kinds[2:-1]):
            found.append(f)
    return found


def sized_functions_def(t: T.Tables) -> str:
    out = c_comment("functions.tsv", """\
    The functions the native helpers' caller_sized and provider_sized call, numbered from 0
    in this order (helpers.py's _SIZED, from _tables.SIZED, gives the same numbers):
      LOWLEVEL_SIZED(number, name, provider-sized 0 or 1, takes data 0 or 1, (the provider
        call's arguments of h, data, size, buffer, length))
      LOWLEVEL_SIZED_MESSAGE(number, name, byte inputs, (the provider call's arguments of h,
        param, param_length, in_data(i), in_size(i), buffer, length)): a caller-sized
        message function of the interface in use, its message parameter and byte inputs
    """)
    for code, f in enumerate(sized_functions(t)):
        kinds = [p.kind for p in f.python_params()]
        if f.method == "added":
            inputs = len(kinds) - 3
            args = ", ".join(["h", "param", "param_length"] +
                             ["in_data(%d), in_size(%d)" % (i, i) for i in range(inputs)] + ["buffer", "length"])
            out.append("LOWLEVEL_SIZED_MESSAGE(%d, %s, %d, (%s))" % (code, f.name, inputs, args))
            continue
        args = "(h, data, size, buffer, length)" if "bytes" in kinds else "(h, buffer, length)"
        out.append("LOWLEVEL_SIZED(%d, %s, %d, %d, %s)" % (code, f.name, SIZED_OUTPUTS[kinds[-1]] == "provider-sized",
                                                           "bytes" in kinds, args))
    return "\n".join(out) + "\n"


def direct_functions(t: T.Tables) -> list[T.Function]:
    return [f for f in t.functions if f.method == "core" and f.output == "record"]


def field_records(t: T.Tables) -> list[str]:
    """The records the direct functions fill: the kind of their last argument."""
    return [t.argument_kinds[f.python_params()[-1].kind]["stub"] for f in direct_functions(t)]


def record_fields(t: T.Tables) -> str:
    out = c_comment("functions.tsv and record_members.tsv", """\
    The CK_ULONG members of the records the information functions fill (output record), which
    the companion reads without the generated getter (record_fields.cpp): LOWLEVEL_FIELD(record,
    member).
    """)
    ulongs = ulong_types(t)
    for record in field_records(t):
        out += ["LOWLEVEL_FIELD(%s, %s)" % (record, m.name) for m in t.members[record] if m.ctype in ulongs]
    return "\n".join(out) + "\n"


def python_tables(t: T.Tables) -> str:
    def params(f: T.Function) -> str:
        return "(%s)" % "".join("(%r, %r, %r), " % (p.name, p.c_names, p.kind) for p in f.params)
    out = ['"""%s' % (HEADER % "*.tsv"), "",
           "The facts of the tables the package goes by: the attribute kinds and their codes, the kind of every",
           "CKA_ type, every function, record and class.", '"""', "",
           "# (kind, code, text), in code order",
           "KINDS = ("]
    out += ["    (%r, %s, %r)," % (row["kind"], row["code"], row["text"]) for row in t.attribute_kinds]
    out += [")", "", "# CKA_ name: kind", "ATTRIBUTE_KINDS = {"]
    out += ["    %r: %r," % (row["attribute"], row["kind"]) for row in t.attributes]
    out += ["}", "", "# (name, version, output, method, ((python name, C names, kind), ...))", "FUNCTIONS = ("]
    out += ["    (%r, %r, %r, %r, %s)," % (f.name, f.version, f.output, f.method, params(f)) for f in t.functions]
    out += [")", "", "# argument kind: (companion letter, stub type)", "ARGUMENT_KINDS = {"]
    out += ["    %r: (%r, %r)," % (k, row["letter"], row["stub"]) for k, row in t.argument_kinds.items()]
    out += ["}", "", "# (record, binding, ((member, C type, length member), ...), mechanisms)", "RECORDS = ("]
    for row in t.records:
        members = "".join("(%r, %r, %r), " % (m.name, m.ctype, m.length) for m in t.members.get(row["record"], []))
        mechanisms = tuple(row["mechanisms"].split(",")) if row["mechanisms"] != "-" else ()
        out.append("    (%r, %r, (%s), %r)," % (row["record"], row["binding"], members, mechanisms))
    out += [")", "", "# The records a mechanism's parameter can be, in the order tried", "PARAMETER_RECORDS = ("]
    out += ["    %r," % row["record"] for row in t.parameter_records()]
    out += [")", "", "# The records whose LowLevel class the companion makes (binding package)", "PACKAGE_RECORDS = ("]
    out += ["    %r," % row["record"] for row in t.package_records()]
    out += [")", "", "# (class or '-', C++ type, SWIG's mangled name)", "TYPES = ("]
    out += ["    (%r, %r, %r)," % (row["class"], row["ctype"], row["mangled"]) for row in t.types]
    out += [")", "", "# The functions the native helpers' caller_sized and provider_sized call, by their number",
            "SIZED = ("]
    out += ["    %r," % f.name for f in sized_functions(t)]
    out += [")", "", "# The functions that fill a record, which the plain class calls straight (install_direct)",
            "DIRECT = ("]
    out += ["    %r," % f.name for f in direct_functions(t)]
    out += [")", "", "# The records they fill, whose number members the companion reads (install_fields)",
            "FIELD_RECORDS = ("]
    out += ["    %r," % record for record in field_records(t)]
    out += [")", "", "# The list and attribute classes the companion iterates and reads (install)", "LIST_CLASSES = ("]
    out += ["    %r," % row["class"] for row in t.classes() if row["repr"] in LIST_REPRS]
    out += [")", "", "# The package's own names (names.tsv): (name, value, PKCS#11 type, version)", "NAMES = ("]
    out += ["    (%r, %s, %r, %r)," % (row["name"], row["value"], row["type"], row["version"]) for row in t.names]
    out += [")"]
    return "\n".join(out) + "\n"


def python_names(t: T.Tables) -> str:
    """pkcs11_lowlevel/_names.py: every constant by name, as module-level
    names a type checker sees: the module's (constants.tsv; a value that
    depends on the build's ABI is read from _LowLevel) and the package's own
    (names.tsv)."""
    out = ['"""%s' % (HEADER % "constants.tsv and tables/names.tsv"), "",
           "Every PKCS#11 constant the package names: those _LowLevel publishes, then the package's own",
           "(PKCS#11 3.0 and 3.2). pkcs11_lowlevel.names offers them all.", '"""',
           "from typing import Final", "", "from . import _LowLevel", ""]
    rows = [(row["name"], row["value"]) for row in t.constants] + [(row["name"], row["value"]) for row in t.names]
    for name, value in rows:
        literal = re.fullmatch(r"0x[0-9A-Fa-f]+|[0-9]+", value)
        out.append("%s: Final[int] = %s" % (name, value if literal else "_LowLevel.%s" % name))
    out += ["", "__all__ = ["]
    out += ["    %r," % name for name, _ in rows]
    out += ["]"]
    return "\n".join(out) + "\n"


LIST_REPRS = ("bytelist", "ulonglist", "attrlist", "attribute")

GENERATED = {
    "extents.h": extents,
    "registered_classes.h": registered_classes,
    "this_slots.i": this_slots,
    "repr_classes.i": repr_classes,
    "mechanism_records.i": mechanism_records,
    "pointer_members.def": pointer_members_def,
    "record_kinds.def": record_kinds,
    "functions.def": functions_def,
    "records.def": records_def,
    "attribute_kinds.h": attribute_kinds_h,
    "concurrent_methods.def": concurrent_methods,
    "added_functions.def": added_functions,
    "swig_types.def": swig_types,
    "sized_functions.def": sized_functions_def,
    "record_fields.def": record_fields,
    "package_records.def": package_records_def,
}


def write(path: pathlib.Path, text: str) -> None:
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def main(argv: list[str]) -> int:
    if len(argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    root, generated, package = (pathlib.Path(a) for a in argv[1:])
    try:
        t = T.load_checked(root)
        texts = {generated / name: make(t) for name, make in GENERATED.items()}
        texts[package / "_tables.py"] = python_tables(t)
        texts[package / "_names.py"] = python_names(t)
    except T.TableError as e:
        print("gen_tables: %s" % e, file=sys.stderr)
        return 1
    generated.mkdir(parents=True, exist_ok=True)
    package.mkdir(parents=True, exist_ok=True)
    for path, text in texts.items():
        write(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
