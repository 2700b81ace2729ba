"""Call-for-call access to PKCS#11 providers.

`_LowLevel` is the extension module (flat functions and constants);
`LowLevel` is its generated proxy module with the Python classes.
"""
# The proxy module registers every class with the extension module, and with
# it the destructor of each: a program that imports only `_LowLevel` would
# otherwise leak every object it creates ("no destructor found").
from . import LowLevel as LowLevel  # noqa: F401
