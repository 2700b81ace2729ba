"""CK_ULONG facts and return codes as the module hands them to Python."""
import ctypes
import sys

from pkcs11_lowlevel import LowLevel as L

ULONG_SIZE = ctypes.sizeof(ctypes.c_ulong)
ULONG_BITS = 8 * ULONG_SIZE
ULONG_MAX = (1 << ULONG_BITS) - 1
TOP_BIT = 1 << (ULONG_BITS - 1)

assert L.CK_UNAVAILABLE_INFORMATION == ULONG_MAX, "the module's CK_ULONG is not C's unsigned long"


def signed(code):
    """A CK_RV as the module returns it: signed, CK_ULONG wide."""
    return code - (1 << ULONG_BITS) if code & TOP_BIT else code


def ulong_bytes(value):
    """A CK_ULONG as the provider sees it in memory."""
    return value.to_bytes(ULONG_SIZE, sys.byteorder)
