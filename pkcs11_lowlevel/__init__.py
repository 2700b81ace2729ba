"""Call-for-call access to PKCS#11 providers.

`_LowLevel` is the extension module (flat functions and constants);
`LowLevel` is its generated proxy module with the Python classes.
"""
