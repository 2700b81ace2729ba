"""The reference of pkcs11_lowlevel.LowLevel's classes, made from the type
stubs the build writes beside the module (LowLevel.pyi, tools/gen_stubs.py)
and the classes' own docstrings:

    .. lowlevel:: CPKCS11Lib ConcurrentCPKCS11Lib

gives each class with its constructor, methods and members as the stubs
declare them, and each method of the library classes with its output
convention (CONVENTIONS, from the functions table tables/functions.tsv) and
what is particular to it (NOTES). Both tables fail closed: a library method
of the stubs that has no convention, a class or function of the stubs that
no page shows, and a table entry the stubs do not have are warnings, which
the docs build (-W) turns into errors.
"""
from __future__ import annotations

import ast
import importlib
import inspect
import pathlib

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging

import package_docs
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

MODULE = "pkcs11_lowlevel.LowLevel"
LIBRARY = "CPKCS11Lib"

# What each method of the library classes writes, by convention; the
# conventions are explained on the page (their labels) and in concepts.md.
# The PKCS#11 functions' come from their output rule in the functions table
# (tables/functions.tsv); loading is the library object's own.
LABELS = {
    "none": ("lowlevel-input", "Inputs only: the return code is the result"),
    "record": ("lowlevel-record", "Fills a record in place"),
    "holder": ("lowlevel-holder", "Writes a handle holder"),
    "list": ("lowlevel-list", "Refills a number list"),
    "attributes": ("lowlevel-attributes", "Fills a template's values"),
    "caller-sized": ("lowlevel-caller-sized", "Caller-sized byte output"),
    "provider-sized": ("lowlevel-provider-sized", "Provider-sized byte output"),
    "slot-event": ("lowlevel-slot-event", "Returns a list"),
}
INTERFACES = ("lowlevel-interfaces", "PKCS#11 3.x interfaces")
FUNCTIONS = pathlib.Path(__file__).resolve().parents[2] / "tables" / "functions.tsv"


def conventions() -> dict[str, tuple[str, list[str]]]:
    """Label: (title, methods), in the page's order."""
    found: dict[str, tuple[str, list[str]]] = {
        "lowlevel-loading": ("Loading", ["Load", "LoadWithReserved", "Unload", "Duplicate"])}
    for label, title in LABELS.values():
        found[label] = (title, [])
    # The interface functions, and the library object's own methods beside them.
    found[INTERFACES[0]] = (INTERFACES[1], [])
    lines = [line.split("\t") for line in FUNCTIONS.read_text(encoding="utf-8").splitlines()
             if line and not line.startswith("#")]
    columns = lines[0]
    for fields in lines[1:]:
        row = dict(zip(columns, fields))
        if row["method"] == "none":
            continue
        if any(param.endswith((":interfaces_out", ":interface_out")) for param in row["params"].split()):
            found[INTERFACES[0]][1].append(row["name"])
        else:
            found[LABELS[row["output"]][0]][1].append(row["name"])
    found[INTERFACES[0]][1].extend(["UseInterface", "InterfaceInUse"])
    return found


CONVENTIONS = conventions()

NOTES = {
    "Load": "Opens the library, calls its ``C_GetFunctionList`` and ``C_Initialize`` (with OS locking "
            "allowed). 0 when loaded and initialised (``CKR_CRYPTOKI_ALREADY_INITIALIZED`` counts as success); "
            "-1 when the library cannot be opened; -4 when it has no ``C_GetFunctionList``; otherwise the "
            "provider's own code. A failure to open prints the loader's line on standard output.",
    "LoadWithReserved": "``Load``, with ``reserved`` (a non-empty str) as the ``pReserved`` of ``C_Initialize``'s "
                        "arguments: a provider's parameter string (NSS's soft token needs one). The string is "
                        "kept and passed again by ``C_Initialize()`` and by a forked child's re-initialisation. "
                        "A second Load of a library already initialised answers 0, and the provider keeps the "
                        "settings of the string that initialised it.",
    "C_GetInterfaceList": "The provider's exported ``C_GetInterfaceList``: a count query, then the interfaces; "
                          "the Python list is cleared and refilled with ``CK_INTERFACE`` objects on ``CKR_OK``. "
                          "``CKR_FUNCTION_NOT_SUPPORTED`` when the provider exports none (PKCS#11 2.x).",
    "C_GetInterface": "The provider's exported ``C_GetInterface``; ``None`` for the name or the version passes "
                      "a null pointer. Fills ``interface`` on ``CKR_OK``; the interface in use stays as it is.",
    "UseInterface": "Makes the \"PKCS 11\" interface that ``C_GetInterface`` hands out for ``pVersion`` and "
                    "``flags`` the one the 3.x methods use, for this Load and its duplicates; a 2.x version "
                    "means the 2.x function list only. Another name is ``ValueError``; a failure leaves the "
                    "interface in use unchanged.",
    "InterfaceInUse": "The ``CK_INTERFACE`` the 3.x methods use: chosen on first use, the newest \"PKCS 11\" "
                      "interface the provider hands out through ``C_GetInterface`` (3.2, else 3.0); ``None`` "
                      "when there is none (the 3.x methods answer ``CKR_FUNCTION_NOT_SUPPORTED``) or nothing "
                      "is loaded.",
    "Unload": "``C_Finalize`` (its code ignored), then the library is closed. True when a library was held.",
    "Duplicate": "Shares ``ref``'s library and function list; nothing is opened or counted. After either "
                 "object unloads, the other answers ``CKR_CRYPTOKI_NOT_INITIALIZED``.",
    "C_Initialize": "``Load`` has already called it: a second call answers "
                    "``CKR_CRYPTOKI_ALREADY_INITIALIZED``.",
    "C_Finalize": "The object stays loaded; ``Unload`` closes the library.",
    "C_GetSlotList": "A count query, then one fetch into the list; no retry if the count changed between them "
                     "(the provider's ``CKR_BUFFER_TOO_SMALL``).",
    "C_GetMechanismList": "One call into a buffer of 1024 entries; the list holds what the provider wrote.",
    "C_FindObjects": "Asks for as many handles as the list holds (``resize`` it first) and refills it with "
                     "those found.",
    "C_InitToken": "A label shorter than 32 bytes goes blank-padded to 32.",
    "C_OpenSession": "The provider writes the new handle straight into the holder.",
    "C_WaitForSlotEvent": "Returns ``[rv, slot]``; ``pSlot`` gives the slot in and receives it.",
    "C_GetObjectSize": "The size goes into ``pulSize``: a ``CK_OBJECT_HANDLE`` or ``CK_SESSION_HANDLE`` box, "
                       "or an ``unsigned long *`` pointer object.",
    "C_GetAttributeValue": "One provider call; every element is rewritten from what the provider left, "
                           "whatever it returned. Reading values takes two calls: the lengths, then the values.",
    "C_FindObjectsInit": "The template is taken by reference: only a ``ckattrlist``.",
    "C_SeedRandom": "An empty seed goes to the provider as a null pointer and length 0.",
    "C_GenerateRandom": "Asks for as many bytes as the list holds; refills it only on ``CKR_OK``.",
    "C_GenerateKey": "The new key's handle is written into the holder after the call, also on failure.",
    "C_GenerateKeyPair": "The new keys' handles are written into the holders after the call, also on failure.",
    "C_UnwrapKey": "The new key's handle is written into the holder after the call, also on failure.",
    "C_DeriveKey": "The new key's handle is written into the holder after the call, also on failure.",
    "C_CopyObject": "The new object's handle is written into the holder, whatever the code.",
    "C_SetOperationState": "A key holder of handle 0 names no key.",
    "C_GetFunctionStatus": "Legacy: providers answer ``CKR_FUNCTION_NOT_PARALLEL``.",
    "C_CancelFunction": "Legacy: providers answer ``CKR_FUNCTION_NOT_PARALLEL``.",
    "C_EncryptMessage": "What the provider writes through a parameter record (a generated IV, the tag) reaches "
                        "the record's ``ckbytelist`` members after the call, whatever the code.",
    "C_SignMessageNext": "``pSignature`` None: not the last part (null pointers); a list: the last part, "
                         "caller-sized.",
    "C_VerifyMessageNext": "An empty ``pSignature`` (a null pointer) for every part but the last.",
    "C_EncapsulateKey": "The new key's handle is written into the holder after the call, also on failure.",
    "C_DecapsulateKey": "The new key's handle is written into the holder after the call, also on failure.",
    "C_UnwrapKeyAuthenticated": "The new key's handle is written into the holder after the call, also on "
                                "failure.",
    "C_GetSessionValidationFlags": "The flags go into ``pFlags``, a holder as ``C_GetObjectSize``'s "
                                   "``pulSize``.",
    "C_AsyncComplete": "The provider gets ``pResult``'s version and zeros; on ``CKR_OK`` the record takes the "
                       "numbers it wrote and a new ``ckbytelist`` of its value, otherwise it is left as it was.",
    "C_AsyncGetID": "The identifier goes into ``pulID``, a holder as ``C_GetObjectSize``'s ``pulSize``.",
    "C_AsyncJoin": "The provider gets a buffer of ``pData``'s length; ``pData`` takes its bytes on ``CKR_OK``.",
}

# Stub members left out of the reference: SWIG's plumbing and Python 2's
# slice protocol.
HIDDEN = {"this", "thisown", "__swig_destroy__", "__repr__", "__init__", "__nonzero__", "__getslice__",
          "__setslice__", "__delslice__"}


class Stubs:
    """The classes and functions of LowLevel.pyi, read once per build."""

    def __init__(self) -> None:
        package = importlib.import_module("pkcs11_lowlevel")
        self.path = pathlib.Path(package.__file__).parent / "LowLevel.pyi"
        if not self.path.exists():
            raise RuntimeError("no type stubs at %s: build the package first" % self.path)
        self.module = importlib.import_module(MODULE)
        tree = ast.parse(self.path.read_text(), str(self.path))
        self.classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
        self.functions = {n.name: n for n in tree.body
                          if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}

    def library_methods(self) -> list[str]:
        return [n.name for n in self.classes[LIBRARY].body if isinstance(n, ast.FunctionDef) and n.name not in HIDDEN]


_stubs: Stubs | None = None


def stubs() -> Stubs:
    global _stubs
    if _stubs is None:
        _stubs = Stubs()
    return _stubs


def decorators(node: ast.FunctionDef) -> set[str]:
    return {ast.unparse(d) for d in node.decorator_list}


def signature(node: ast.FunctionDef, bound: bool = True) -> str:
    """`name(args) -> result` without `self`."""
    args = ast.parse("def f(%s): pass" % ast.unparse(node.args)).body[0].args
    if bound and "staticmethod" not in decorators(node):
        if args.posonlyargs:
            args.posonlyargs.pop(0)
        else:
            args.args.pop(0)
    text = ast.unparse(args)
    result = " -> %s" % ast.unparse(node.returns) if node.returns is not None else ""
    return "%s(%s)%s" % (node.name, text, result)


def own_docstring(obj: object) -> str | None:
    doc = vars(obj).get("__doc__") if isinstance(obj, type) else getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def convention_of(name: str) -> str | None:
    return next((label for label, (_, members) in CONVENTIONS.items() if name in members), None)


class LowLevelDirective(SphinxDirective):
    """Classes and functions of LowLevel, by name."""
    required_arguments = 1
    final_argument_whitespace = True
    has_content = False

    def run(self) -> list[nodes.Node]:
        try:
            found = stubs()
        except (ImportError, RuntimeError) as e:
            logger.warning("lowlevel: %s", e, location=self.get_location())
            return []
        self.env.note_dependency(str(found.path))   # a rebuilt module's stubs: the page again
        lines: list[str] = [".. py:currentmodule:: %s" % MODULE, ""]
        documented = self.env.domaindata.setdefault("lowlevel", {}).setdefault("documented", {})
        for name in self.arguments[0].split():
            if name in found.classes:
                lines += self.class_lines(found, name)
            elif name in found.functions:
                node = found.functions[name]
                lines += [".. py:function:: %s" % signature(node, bound=False), ""]
            else:
                logger.warning("lowlevel: the stubs have no class or function %s", name,
                               location=self.get_location())
                continue
            documented[name] = self.env.docname
        source = StringList(lines, source=self.get_source_info()[0] or "")
        container = nodes.section()
        container.document = self.state.document
        self.state.nested_parse(source, self.content_offset, container)
        return list(container.children)

    def class_lines(self, found: Stubs, name: str) -> list[str]:
        node = found.classes[name]
        inits = [n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"]
        heads = ["%s(%s)" % (name, signature(n).split("(", 1)[1].split(") ->", 1)[0]) for n in inits] or [name]
        bases = [ast.unparse(b) for b in node.bases]
        lines = [".. py:class:: " + ("\n" + " " * 13).join(heads), ""]
        if bases:
            lines += ["   Bases: %s" % ", ".join(":py:class:`%s`" % b for b in bases), ""]
        doc = own_docstring(getattr(found.module, name, None))
        if doc:
            lines += ["   " + line if line else "" for line in package_docs.convert(doc.splitlines())] + [""]
        members: dict[str, list[ast.FunctionDef]] = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name not in HIDDEN:
                members.setdefault(item.name, []).append(item)
        for member, defs in members.items():
            kinds = set().union(*(decorators(d) for d in defs))
            if "property" in kinds:
                getter = next(d for d in defs if "property" in decorators(d))
                writable = any(k.endswith(".setter") for k in kinds)
                lines += ["   .. py:property:: %s" % member]
                if getter.returns is not None:
                    lines += ["      :type: %s" % ast.unparse(getter.returns)]
                lines += ["", "      Read and written.", ""] if writable else [""]
                continue
            sigs = [signature(d) for d in defs]
            lines += ["   .. py:method:: " + ("\n" + " " * 18).join(sigs)]
            if "staticmethod" in kinds:
                lines += ["      :staticmethod:"]
            lines += [""]
            if name == LIBRARY:
                label = convention_of(member)
                if label is None:
                    logger.warning("lowlevel: %s.%s has no output convention in %s", name, member, __file__,
                                   location=self.get_location())
                else:
                    lines += ["      Convention: :ref:`%s <%s>`." % (CONVENTIONS[label][0].lower(), label)]
                    if member in NOTES:
                        lines += ["      " + NOTES[member]]
                    lines += [""]
        return lines


def check_tables(app, env) -> None:
    """Every class and function of the stubs shown somewhere; every table
    entry a method of the stubs."""
    try:
        found = stubs()
    except (ImportError, RuntimeError) as e:
        logger.warning("lowlevel: %s", e)
        return
    documented = env.domaindata.get("lowlevel", {}).get("documented", {})
    for name in sorted(set(found.classes) | set(found.functions)):
        if name not in documented:
            logger.warning("lowlevel: %s of %s is on no page (a `lowlevel` directive)", name, found.path)
    methods = set(found.library_methods())
    for label, (_, members) in CONVENTIONS.items():
        for member in members:
            if member not in methods:
                logger.warning("lowlevel: %s in CONVENTIONS[%r] is no method of %s in the stubs", member, label,
                               LIBRARY)
    for member in NOTES:
        if member not in methods:
            logger.warning("lowlevel: NOTES names %s, no method of %s in the stubs", member, LIBRARY)


def purge(app, env, docname) -> None:
    documented = env.domaindata.get("lowlevel", {}).get("documented", {})
    for name in [n for n, d in documented.items() if d == docname]:
        del documented[name]


def setup(app):
    app.add_directive("lowlevel", LowLevelDirective)
    app.connect("env-purge-doc", purge)
    app.connect("env-check-consistency", check_tables)
    return {"version": "1", "parallel_read_safe": False, "parallel_write_safe": True}
