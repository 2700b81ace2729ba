"""CK_ULONG as C lays it out here: its size, limits and bytes, and a CK_RV
as the module hands it to Python (signed)."""
import ctypes
import sys

ULONG_SIZE = ctypes.sizeof(ctypes.c_ulong)
ULONG_BITS = 8 * ULONG_SIZE
ULONG_MAX = (1 << ULONG_BITS) - 1
TOP_BIT = 1 << (ULONG_BITS - 1)


def signed(code):
    """A CK_RV as the module returns it: signed, CK_ULONG wide."""
    return code - (1 << ULONG_BITS) if code & TOP_BIT else code


def ulong_bytes(value):
    """A CK_ULONG as the provider sees it in memory."""
    return value.to_bytes(ULONG_SIZE, sys.byteorder)
