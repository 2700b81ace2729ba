#!/usr/bin/env python3
"""Generate the PKCS#11 constant definitions from tables/constants.tsv.

One table, two outputs, so the values the core compiles with and the values the
module publishes can never differ:
  pkcs11_constants.h  C macros, included by core/pkcs11_defs.h
  constants.i         SWIG declarations that publish each macro, in table order
"""
import re
import sys


def read_table(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, value = line.split("\t")[:2]
            if name == "name":
                continue
            rows.append((name, value))
    return rows


def c_value(value):
    if re.fullmatch(r"0x[0-9A-Fa-f]+|[0-9]+", value):
        return value + "UL"
    if value == "~0":
        return "(~0UL)"
    m = re.fullmatch(r"sizeof\((\w+)\)", value)
    if m:
        return "((CK_ULONG)sizeof(%s))" % m.group(1)
    raise ValueError("unexpected constant value %r" % value)


def main(table, header_out, swig_out):
    rows = read_table(table)
    names = [n for n, _ in rows]
    if len(set(names)) != len(names):
        sys.exit("duplicate constant names in %s" % table)
    h = ["/* Generated from tables/constants.tsv; do not edit. */",
         "#ifndef PKCS11_LOWLEVEL_PKCS11_CONSTANTS_H",
         "#define PKCS11_LOWLEVEL_PKCS11_CONSTANTS_H", ""]
    i = ["/* Generated from tables/constants.tsv; do not edit.",
         " * Publishes every PKCS#11 constant as a module integer, in table order. */", ""]
    for name, value in rows:
        guard = name in ("TRUE", "FALSE")
        if guard:
            h.append("#ifndef %s" % name)
        h.append("#define %s %s" % (name, c_value(value)))
        if guard:
            h.append("#endif")
        i.append("%%constant unsigned long %s = %s;" % (name, name))
    h += ["", "#endif", ""]
    with open(header_out, "w", encoding="utf-8") as f:
        f.write("\n".join(h))
    with open(swig_out, "w", encoding="utf-8") as f:
        f.write("\n".join(i) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: gen_constants.py TABLE HEADER_OUT SWIG_OUT")
    main(*sys.argv[1:])
