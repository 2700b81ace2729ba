"""The tables of tables/ against what the headers, the module and the
companion define, both ways; raw memory within every proxy class the module
defines; and the native attribute reader against the Python one over every
kind of the kinds table, on SoftHSM2 and on the fake provider."""
import ctypes
import dataclasses
import datetime
import importlib.util
import inspect
import json
import pathlib
import re
import shutil
import subprocess
import sys
import typing

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import _tables, helpers, kinds
from pkcs11_lowlevel.helpers import logged_in

from support.outcomes import outcome
from support.processes import run_python, without_sanitizer

ROOT = pathlib.Path(__file__).resolve().parent.parent
REF = helpers.python
CLASSES = ["CPKCS11Lib", "ConcurrentCPKCS11Lib"]


def _reader():
    spec = importlib.util.spec_from_file_location("project_tables", ROOT / "tools" / "tables.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


T = _reader()


@pytest.fixture(scope="module")
def tables():
    return T.load(ROOT)


def test_the_tables_agree_with_the_headers_and_each_other(tables):
    assert T.check(tables) == []


def _without(tables, field, index):
    rows = getattr(tables, field)
    if isinstance(rows, dict) and field == "members":
        record, position = index
        members = dict(rows)
        members[record] = rows[record][:position] + rows[record][position + 1:]
        if not members[record]:
            del members[record]
        return dataclasses.replace(tables, members=members)
    if isinstance(rows, dict):
        return dataclasses.replace(tables, **{field: {k: v for k, v in rows.items() if k != index}})
    return dataclasses.replace(tables, **{field: rows[:index] + rows[index + 1:]})


def _indices(tables, field):
    rows = getattr(tables, field)
    if field == "members":
        return [(record, i) for record, members in rows.items() for i in range(len(members))]
    return list(rows) if isinstance(rows, dict) else list(range(len(rows)))


@pytest.mark.parametrize("field", ["functions", "argument_kinds", "records", "members", "attributes",
                                   "attribute_kinds"])
def test_removing_any_row_is_refused(tables, field):
    """Each row, left out alone, makes the build's check fail (the types
    table and the constants are held to the module by the tests below and
    by test_constants)."""
    unnoticed = [index for index in _indices(tables, field) if not T.check(_without(tables, field, index))]
    assert unnoticed == []


def test_the_build_stops_on_a_row_the_headers_contradict(tmp_path):
    tree = tmp_path / "tree"
    for part in ("tables", "core"):
        (tree / part).mkdir(parents=True)
        for path in (ROOT / part).iterdir():
            if path.suffix in (".tsv", ".h"):
                (tree / part / path.name).write_bytes(path.read_bytes())
    members = tree / "tables" / "record_members.tsv"
    members.write_text(members.read_text().replace("CK_EDDSA_PARAMS\tphFlag\tCK_BBOOL",
                                                   "CK_EDDSA_PARAMS\tphFlag\tCK_ULONG"))
    result = run_python("import subprocess, sys\n"
                        "r = subprocess.run([sys.executable, %r, %r, %r, %r], capture_output=True, text=True)\n"
                        "print(r.returncode); print(r.stderr)"
                        % (str(ROOT / "tools" / "gen_tables.py"), str(tree), str(tmp_path / "gen"),
                           str(tmp_path / "pkg")), timeout=60)
    code, message = result.stdout.split("\n", 1)
    assert code == "1" and "CK_EDDSA_PARAMS" in message and "phFlag" in message
    assert not (tmp_path / "gen").exists()


def _changed_function(tables, name, change):
    return dataclasses.replace(tables, functions=[change(f) if f.name == name else f for f in tables.functions])


def _renamed_c_parameter(f, old, new):
    params = tuple(dataclasses.replace(p, c_names=tuple(new if c == old else c for c in p.c_names))
                   for p in f.params)
    return dataclasses.replace(f, params=params)


def _swapped(tables, a, b):
    rows = list(tables.functions)
    i, j = (next(k for k, f in enumerate(rows) if f.name == n) for n in (a, b))
    rows[i], rows[j] = rows[j], rows[i]
    return dataclasses.replace(tables, functions=rows)


@pytest.mark.parametrize("change, message", [
    (lambda t: _changed_function(t, "C_AsyncJoin", lambda f: _renamed_c_parameter(f, "ulID", "ulId")),
     "C_AsyncJoin's C parameters are hSession,pFunctionName,ulId,pData,ulData, CK_FUNCTION_LIST_3_2's "
     "hSession,pFunctionName,ulID,pData,ulData"),
    (lambda t: _changed_function(t, "C_SignMessageNext", lambda f: _renamed_c_parameter(f, "pulSignatureLen",
                                                                                       "ulSignatureLen")),
     "C_SignMessageNext's C parameters are"),
    (lambda t: _swapped(t, "C_EncryptMessageBegin", "C_EncryptMessageNext"),
     "the 3.0 and 3.2 rows are not in CK_FUNCTION_LIST_3_2's order"),
    (lambda t: _changed_function(t, "C_LoginUser", lambda f: dataclasses.replace(f, name="C_LogInUser")),
     "function C_LogInUser: listed in functions.tsv, not defined by CK_FUNCTION_LIST_3_2"),
    (lambda t: _changed_function(t, "C_SessionCancel", lambda f: dataclasses.replace(f, method="core")),
     "a core function with a method of version 3.0"),
    (lambda t: dataclasses.replace(t, argument_kinds={**t.argument_kinds, "text": {**t.argument_kinds["text"],
                                                                                   "letter": "Q"}}),
     "argument_kinds.tsv: interfaces_out and text have the letter Q"),
])
def test_the_3x_rows_are_held_to_the_3_2_function_list(tables, change, message):
    errors = T.check(change(tables))
    assert any(message in e for e in errors), errors


# --- functions ---------------------------------------------------------------------------

def _methods(cls):
    return {name for name in dir(cls) if name.startswith("C_")}


@pytest.mark.parametrize("cls", [L.CPKCS11Lib, L.ConcurrentCPKCS11Lib])
def test_every_method_is_a_row_and_every_row_with_a_method_is_one(tables, cls):
    with_method = {f.name: f for f in tables.functions if f.method != "none"}
    assert _methods(cls) == set(with_method)
    for name, f in with_method.items():
        params = list(inspect.signature(getattr(cls, name)).parameters)[1:]
        assert params == [p.name for p in f.python_params()], name


def test_core_rows_are_the_flat_functions_of_the_module(tables):
    surface = (ROOT / "tests" / "surface" / "functions.txt").read_text().split()
    flat = {name[len("CPKCS11Lib_"):] for name in surface if name.startswith("CPKCS11Lib_C_")}
    assert flat == {f.name for f in tables.functions if f.method == "core"}


def _installed(cls, kind):
    """The C_ methods the companion put on cls itself, of its method type
    `kind` (concurrent_method, added_method)."""
    return {name for name, value in vars(cls).items()
            if name.startswith("C_") and type(value).__name__ == kind and
            type(value).__module__ == "pkcs11_lowlevel._speedups"}


def _rows(tables, test):
    return {f.name for f in tables.functions if test(f)}


def test_the_companion_installs_every_row_with_a_method_and_nothing_else(tables):
    """Its method tables are written from the rows: the concurrent class has
    a concurrent method for every core row, both classes the added method of
    every added row, the plain class its direct call for every core row that
    fills a record; no method of theirs is without its row."""
    core, added = _rows(tables, lambda f: f.method == "core"), _rows(tables, lambda f: f.method == "added")
    assert _installed(L.ConcurrentCPKCS11Lib, "concurrent_method") == core
    for cls in (L.CPKCS11Lib, L.ConcurrentCPKCS11Lib):
        assert _installed(cls, "added_method") == added
    direct = _rows(tables, lambda f: f.method == "core" and f.output == "record")
    assert _installed(L.CPKCS11Lib, "concurrent_method") == direct == set(_tables.DIRECT)


@pytest.mark.parametrize("cls", [L.CPKCS11Lib, L.ConcurrentCPKCS11Lib])
def test_the_added_methods_docstrings_are_the_tables(tables, cls):
    for f in tables.functions:
        if f.method == "added":
            params = ", ".join(p.name for p in f.python_params())
            assert getattr(cls, f.name).__doc__ == "%s(%s) -> int\n\n%s" % (f.name, params,
                                                                            f.doc.replace("\\n", "\n"))


def test_the_companions_other_lists_are_the_tables(tables):
    """The native sized helpers' functions (numbered alike on both sides),
    the records whose number members it reads, the list classes it serves."""
    sized = [f.name for f in tables.functions if f.method == "core" and f.output in ("caller-sized", "provider-sized")
             and [p.kind for p in f.python_params()][:-1] in (["session"], ["session", "bytes"])
             and f.params[-1].c_names[-1].startswith("pul")]
    # Then the message functions the helpers call for one whole message.
    sized += ["C_EncryptMessage", "C_DecryptMessage", "C_SignMessage"]
    assert list(helpers._SIZED) == list(_tables.SIZED) == sized
    records = {tables.argument_kinds[f.python_params()[-1].kind]["stub"]
               for f in tables.functions if f.name in _tables.DIRECT}
    fields = {cls for cls in dir(L) if isinstance(getattr(L, cls), type) and
              any(type(v).__name__ == "record_field" for v in vars(getattr(L, cls)).values())}
    assert fields == records == set(_tables.FIELD_RECORDS)
    assert set(_tables.LIST_CLASSES) == {row["class"] for row in tables.classes()
                                         if row["repr"] in ("bytelist", "ulonglist", "attrlist", "attribute")}
    served = {name for name in dir(L) if isinstance(getattr(L, name), type) and
              any(type(vars(getattr(L, name)).get(special)).__name__ == "method_descriptor"
                  for special in ("__iter__", "__bytes__"))}
    assert served == set(_tables.LIST_CLASSES)


def test_the_package_tables_are_the_source_tables(tables):
    assert [f[0] for f in _tables.FUNCTIONS] == [f.name for f in tables.functions]
    assert dict(_tables.ATTRIBUTE_KINDS) == {row["attribute"]: row["kind"] for row in tables.attributes}
    assert [k[:2] for k in _tables.KINDS] == [(row["kind"], int(row["code"])) for row in tables.attribute_kinds]


# --- attribute kinds -------------------------------------------------------------------------

def test_kind_codes_agree_between_the_package_and_the_companion(tables):
    """Both take them from the kinds table: the companion's enum is the
    build's attribute_kinds.h (compiled below), the package's _tables."""
    by_code = sorted(helpers._KIND_CODES.items(), key=lambda item: item[1])
    assert [code for _, code in by_code] == list(range(len(by_code)))
    assert {kind.name: code for kind, code in helpers._KIND_CODES.items()} == \
        {row["kind"]: int(row["code"]) for row in tables.attribute_kinds}
    assert {L.__dict__[row["attribute"]]: kinds.Kind[row["kind"]] for row in tables.attributes} == kinds.KINDS


# --- records and their classes ------------------------------------------------------------------

_BYTE = {"CK_BYTE", "CK_BBOOL", "CK_CHAR", "CK_UTF8CHAR"}


def _ctype(tables, ctype):
    array = re.fullmatch(r"(\w+)\[(\d+)\]", ctype)
    if array:
        return _ctype(tables, array.group(1)) * int(array.group(2))
    if ctype in _BYTE:
        return ctypes.c_ubyte
    if ctype.endswith(("_PTR", "MUTEX")):
        return ctypes.c_void_p
    if ctype in tables.members:
        return _struct(tables, ctype)
    return ctypes.c_ulong


def _struct(tables, record):
    return type(record, (ctypes.Structure,), {"_fields_": [(m.name, _ctype(tables, m.ctype))
                                                           for m in tables.members[record]]})


def test_parameter_records_are_taken_in_the_tables_order_and_no_other(tables):
    assert set(typing.get_args(helpers.Parameter)) == {L.ckbytelist} | {getattr(L, name)
                                                                        for name in _tables.PARAMETER_RECORDS}
    assert list(_tables.PARAMETER_RECORDS) == [r["record"] for r in tables.parameter_records()]
    for name in _tables.PARAMETER_RECORDS:
        m = L.CK_MECHANISM()
        m.pParameter = getattr(L, name)()
        assert type(getattr(m, "__swig_pParameter")) is getattr(L, name)
    for other in {row["class"] for row in tables.classes()} - set(_tables.PARAMETER_RECORDS) - {"ckbytelist"}:
        if other in ("SwigPyIterator",):
            continue
        m = L.CK_MECHANISM()
        with pytest.raises(TypeError, match="unsupported CK_MECHANISM Parameter type"):
            m.pParameter = getattr(L, other)()


@pytest.mark.parametrize("record", [r["record"] for r in T.load(ROOT).records if r["binding"] == "generated"])
def test_generated_records_have_the_members_of_the_table(tables, record):
    cls = getattr(L, record)
    members = [name for name, value in vars(cls).items() if isinstance(value, property) and name != "thisown"]
    assert members == [m.name for m in tables.members[record]]


# The program that measures raw access to one object of every proxy class of
# the module, in an interpreter of its own: an object without a limit would be
# read or written past its end.
PROBE = r'''
import json, re
from pkcs11_lowlevel import LowLevel as L

def limit(call):
    try:
        call()
    except ValueError as e:
        found = re.search(r"more than the (\d+) bytes", str(e))
        return int(found.group(1)) if found else 0 if "cannot be written as raw memory" in str(e) else str(e)
    return "unlimited"

def raw(data):
    return data.encode("utf-8", "surrogateescape") if isinstance(data, str) else bytes(data)

found = {}
for name, cls in sorted(vars(L).items()):
    if not isinstance(cls, type) or not hasattr(cls, "thisown") or cls.__module__ != L.__name__:
        continue
    try:
        obj = cls()
    except Exception as e:
        found[name] = {"made": False, "why": type(e).__name__}
        continue
    read = limit(lambda: L.cdata(obj, 1 << 40))
    write = limit(lambda: L.memmove(obj, "\x01" * (1 << 16)))
    entry = {"made": True, "read": read, "write": write}
    if isinstance(read, int) and read:
        before = raw(L.cdata(obj, read))
        entry["whole"] = len(before)
        if isinstance(write, int) and write:
            over = limit(lambda: L.memmove(obj, "\x01" * write))      # write + 1 bytes with the zero
            entry["over"] = over
            entry["unchanged"] = raw(L.cdata(obj, read)) == before
            L.memmove(obj, "\x01" * (write - 1))
            after = raw(L.cdata(obj, read))
            entry["written"] = after[:write] == b"\x01" * (write - 1) + b"\x00" and after[write:] == before[write:]
    found[name] = entry
print(json.dumps(found))
'''


@pytest.fixture(scope="module")
def probe():
    result = run_python(PROBE, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def _row_of(tables, cls):
    """The types row of a class, or of the nearest base class with one."""
    for base in cls.__mro__:
        row = next((r for r in tables.classes() if r["class"] == base.__name__), None)
        if row:
            return row
    return None


def test_every_proxy_class_of_the_module_has_a_row_and_every_row_a_class(tables):
    defined = {name: cls for name, cls in vars(L).items()
               if isinstance(cls, type) and hasattr(cls, "thisown") and cls.__module__ == L.__name__}
    assert {name for name, cls in defined.items() if _row_of(tables, cls) is None} == set()
    assert {row["class"] for row in tables.classes()} <= set(defined)
    surface = {line.split("\t")[0][len("_p_"):] for line in (ROOT / "tests" / "surface" / "types.txt")
               .read_text().splitlines()}
    # The types of views and of SWIG's own helpers: no object of their own to give raw access to.
    views = {"char", "unsigned_char", "void", "p_PyObject", "size_type", "value_type", "difference_type",
             "allocator_type"}
    assert {row["mangled"] for row in tables.types} == surface - views


def test_raw_memory_stays_within_an_object_of_every_proxy_class(tables, probe):
    made = {name: entry for name, entry in probe.items() if entry["made"]}
    assert set(probe) - set(made) == {"SwigPyIterator"}      # abstract: no object can be made
    records = {r["record"] for r in tables.records}
    for name, entry in made.items():
        row = _row_of(tables, getattr(L, name))
        assert isinstance(entry["read"], int) and entry["read"] > 0, (name, entry)
        assert isinstance(entry["write"], int), (name, entry)
        assert entry["whole"] == entry["read"], name
        if row["class"] in tables.members:
            size = ctypes.sizeof(_struct(tables, row["class"]))
            assert (entry["read"], entry["write"]) == (size, size), name
        elif row["class"] in records:
            assert (entry["read"], entry["write"]) == (ctypes.sizeof(ctypes.c_ulong),) * 2, name
        else:
            assert entry["write"] in (0, ctypes.sizeof(ctypes.c_ulong)), name
        if entry["write"]:
            assert entry["over"] == entry["write"] and entry["unchanged"] and entry["written"], (name, entry)


# --- the attribute readers over every kind ------------------------------------------------------

def _sample(kind, fits=True):
    """Value bytes of a kind; with fits=False, bytes of the wrong length or form."""
    ulong = ctypes.sizeof(ctypes.c_ulong)
    good = {"BOOL": b"\x01", "ULONG": (7).to_bytes(ulong, sys.byteorder), "BIG_INTEGER": b"\x00\x01\x00\x01",
            "BYTES": b"\x00id\xff", "TEXT": "lab\u00e9l".encode(), "DATE": b"20240229", "TEMPLATE": b"",
            "MECHANISMS": (L.CKM_SHA256).to_bytes(ulong, sys.byteorder) * 2, "BY_CLASS": b"\x00\x01\x02"}
    bad = {"BOOL": b"\x01\x00", "ULONG": b"\x07\x00\x00", "BIG_INTEGER": b"", "BYTES": b"", "TEXT": b"\xff\xfe",
           "DATE": b"2024022", "TEMPLATE": b"", "MECHANISMS": b"\x01\x02\x03", "BY_CLASS": b""}
    return (good if fits else bad)[kind]


@pytest.mark.parametrize("fits", [True, False])
@pytest.mark.parametrize("value_class", [(L.CKO_PRIVATE_KEY, L.CKK_EC), (L.CKO_SECRET_KEY, L.CKK_AES)])
def test_the_native_reader_equals_the_python_one_for_every_kind_on_the_fake(tables, fake, fake_session, fits,
                                                                          value_class):
    lib, session = fake_session
    obj = L.CK_OBJECT_HANDLE()
    obj.assign(1)
    types = [getattr(L, row["attribute"]) for row in tables.attributes]
    flat = [t for t in types if kinds.kind_of(t) is not kinds.Kind.TEMPLATE]
    ulong = ctypes.sizeof(ctypes.c_ulong)
    object_class, key_type = value_class

    def read(reader, *args):
        fake.reset()
        assert lib.C_Initialize() in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
        for row in tables.attributes:
            fake.set_attribute(getattr(L, row["attribute"]), _sample(row["kind"], fits))
        fake.set_attribute(L.CKA_CLASS, object_class.to_bytes(ulong, sys.byteorder))
        fake.set_attribute(L.CKA_KEY_TYPE, key_type.to_bytes(ulong, sys.byteorder))
        return outcome(reader, lib, session, obj, *args)

    # The companion's own reader, asked straight: every kind but the nested
    # template, which it leaves to the Python reader.
    native = read(helpers._speedups.read_attributes, flat, None, None)
    assert native[0] == "ok" and native[1] is not NotImplemented, native
    assert native == read(REF.read_attributes, flat)
    assert {kinds.kind_of(t) for t in native[1]} | {kinds.Kind.TEMPLATE} == \
        {kinds.Kind[row["kind"]] for row in tables.attribute_kinds}
    # What callers call, over the whole table.
    assert read(helpers.read_attributes, types) == read(REF.read_attributes, types)


def _has_value(read, attr_type):
    return read[0] == "ok" and not isinstance(read[1][attr_type], helpers.Unavailable)


@pytest.fixture(params=CLASSES)
def user_session(request, softhsm, softhsm_slot):
    with helpers.loaded(softhsm.path, concurrent=request.param == "ConcurrentCPKCS11Lib") as lib, \
            logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as session:
        yield lib, session


def test_the_native_reader_equals_the_python_one_for_every_kind_on_softhsm(tables, user_session):
    lib, session = user_session
    objects = list(helpers.generate_key_pair(lib, session, L.CKM_EC_KEY_PAIR_GEN, {
        L.CKA_TOKEN: False, L.CKA_EC_PARAMS: bytes.fromhex("06082a8648ce3d030107"), L.CKA_LABEL: "kinds",
        L.CKA_START_DATE: datetime.date(2021, 3, 4)}, {
        L.CKA_TOKEN: False, L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True, L.CKA_SIGN: True,
        L.CKA_ALLOWED_MECHANISMS: [L.CKM_ECDSA]}))
    objects.append(helpers.generate_key(lib, session, L.CKM_AES_KEY_GEN, {
        L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16, L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True,
        L.CKA_ID: b"\x00k", L.CKA_WRAP_TEMPLATE: {L.CKA_CLASS: L.CKO_SECRET_KEY}}))
    rsa = L.CK_OBJECT_HANDLE()
    helpers.check("C_CreateObject", lib.C_CreateObject(session, helpers.template({
        L.CKA_CLASS: L.CKO_PUBLIC_KEY, L.CKA_KEY_TYPE: L.CKK_RSA, L.CKA_TOKEN: False, L.CKA_VERIFY: True,
        L.CKA_MODULUS: (1 << 1023) | 0x1234567, L.CKA_PUBLIC_EXPONENT: 65537}), rsa))
    objects.append(rsa)
    types = [getattr(L, row["attribute"]) for row in tables.attributes]
    seen = set()
    for obj in objects:
        # One type at a time: a provider answers a template with a type it
        # does not know for the whole template.
        for attr_type in types:
            native = outcome(helpers.read_attributes, lib, session, obj, [attr_type])
            assert native == outcome(REF.read_attributes, lib, session, obj, [attr_type]), hex(attr_type)
            if _has_value(native, attr_type):
                seen.add(kinds.kind_of(attr_type))
        # The companion's own reader, asked straight for every value the
        # object has at once (the nested template it leaves to the Python one).
        present = [t for t in types if kinds.kind_of(t) is not kinds.Kind.TEMPLATE and
                   _has_value(outcome(REF.read_attributes, lib, session, obj, [t]), t)]
        native = outcome(helpers._speedups.read_attributes, lib, session, obj, present, None, None)
        assert native[0] == "ok" and native[1] is not NotImplemented, native
        assert native == outcome(REF.read_attributes, lib, session, obj, present)
    assert seen == {kinds.Kind[row["kind"]] for row in tables.attribute_kinds}


# --- the generated lists the companion is to include ------------------------------------------

COMPANION_CHECK = r'''
#include <cstddef>
#include "pkcs11_defs.h"
#include "pkcs11_3x_defs.h"
#include "attribute_kinds.h"

enum Code {
#define X(kind, code, text) k##kind = code,
  LOWLEVEL_ATTRIBUTE_KINDS(X)
#undef X
};
struct Row { unsigned long type; int kind; };
static const Row kTypes[] = {
#define X(name, kind) {name, k##kind},
  LOWLEVEL_ATTRIBUTE_TYPES(X)
#undef X
};
static_assert(sizeof(kTypes) / sizeof(*kTypes) == COUNT_TYPES, "one row per attribute type");

#define LOWLEVEL_RECORD(RECORD, BINDING, PARAMETER, POINTERS) static_assert(sizeof(RECORD) > 0, #RECORD);
#define LOWLEVEL_RECORD_POINTER(RECORD, POINTER, LENGTH, DIVISOR, SET_FROM) \
  static_assert(offsetof(RECORD, POINTER) != offsetof(RECORD, LENGTH) && (DIVISOR == 1 || DIVISOR == 8), #RECORD);
#include "records.def"
#undef LOWLEVEL_RECORD
#undef LOWLEVEL_RECORD_POINTER

#define LOWLEVEL_PACKAGE_RECORD(RECORD) static_assert(sizeof(RECORD) > 0, #RECORD);
#define LOWLEVEL_PACKAGE_NUMBER(RECORD, MEMBER) \
  static_assert(sizeof(((RECORD *)0)->MEMBER) == sizeof(CK_ULONG), #RECORD "." #MEMBER);
#define LOWLEVEL_PACKAGE_POINTER(RECORD, MEMBER, LENGTH, DIVISOR) \
  static_assert(sizeof(((RECORD *)0)->MEMBER) == sizeof(void *) && offsetof(RECORD, MEMBER) != offsetof(RECORD, LENGTH) \
                && (DIVISOR == 1 || DIVISOR == 8), #RECORD "." #MEMBER);
#define LOWLEVEL_PACKAGE_FIXED(RECORD, MEMBER, BYTES) \
  static_assert(sizeof(((RECORD *)0)->MEMBER) == sizeof(void *) && BYTES > 0, #RECORD "." #MEMBER);
#include "package_records.def"
#undef LOWLEVEL_PACKAGE_RECORD
#undef LOWLEVEL_PACKAGE_NUMBER
#undef LOWLEVEL_PACKAGE_POINTER
#undef LOWLEVEL_PACKAGE_FIXED

constexpr int arguments(const char *names) {
  int n = *names ? 1 : 0;
  for (; *names; ++names) n += *names == ',';
  return n;
}
#define ENTRY_240(NAME) static_assert(offsetof(CK_FUNCTION_LIST, NAME) > 0, #NAME);
#define ENTRY_300(NAME) static_assert(offsetof(CK_FUNCTION_LIST_3_2, NAME) >= sizeof(CK_FUNCTION_LIST), #NAME);
#define ENTRY_320(NAME) static_assert(offsetof(CK_FUNCTION_LIST_3_2, NAME) >= sizeof(CK_FUNCTION_LIST_3_0), #NAME);
#define LOWLEVEL_FUNCTION(NAME, VERSION, METHOD, OUTPUT, LETTERS, PARAMS) \
  ENTRY_##VERSION(NAME) static_assert(sizeof(LETTERS) - 1 == arguments(PARAMS), #NAME);
#include "functions.def"
#undef LOWLEVEL_FUNCTION

int main() { return 0; }
'''


def test_the_companions_generated_lists_compile_against_the_headers(tables, tmp_path):
    """functions.def, records.def, package_records.def and attribute_kinds.h, included as their
    comments say, name only members, entries and constants the headers
    define."""
    compiler = next(filter(None, (shutil.which(c) for c in ("c++", "g++"))), None)
    assert compiler, "no C++ compiler"
    generated = tmp_path / "generated"
    for command in ([str(ROOT / "tools" / "gen_tables.py"), str(ROOT), str(generated), str(tmp_path / "pkg")],
                    [str(ROOT / "tools" / "gen_constants.py"), str(ROOT / "tables" / "constants.tsv"),
                     str(generated / "pkcs11_constants.h"), str(generated / "constants.i")]):
        subprocess.run([sys.executable] + command, check=True, env=without_sanitizer())
    source = tmp_path / "check.cpp"
    source.write_text(COMPANION_CHECK)
    result = subprocess.run([compiler, "-std=c++17", "-Wall", "-Werror", "-fsyntax-only", "-I", str(ROOT / "core"),
                             "-I", str(generated), "-DCOUNT_TYPES=%d" % len(tables.attributes), str(source)],
                            capture_output=True, text=True, env=without_sanitizer())
    assert result.returncode == 0, result.stderr
