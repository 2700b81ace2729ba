"""The golden files of the module's surface (tests/surface/), read once:
the counts the tests need come from here, never restated."""
import pathlib

GOLDEN = pathlib.Path(__file__).resolve().parent.parent / "surface"


def read_lines(name):
    return (GOLDEN / name).read_text().splitlines()


def functions():
    """(name, calling convention) of every flat function, in table order."""
    return [tuple(line.split()) for line in read_lines("functions.txt")]


def constants():
    """The constant names, in publication order."""
    return read_lines("constants.txt")


def registry():
    """(type name, declared text, [conversions]) of every registered type."""
    rows = []
    for line in read_lines("types.txt"):
        parts = line.split("\t")
        rows.append((parts[0], parts[1], parts[2].split(",") if len(parts) > 2 else []))
    return rows
