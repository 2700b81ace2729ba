/* The proxy classes' fast paths (the companion module _speedups, built from
 * the companion's units under companion/ beside _LowLevel): generated methods that only forward to a
 * flat function call it without a Python frame, the lists iterate and give
 * their bytes in C, and an attribute gives its value as bytes. */
%pythoncode %{
def _use_speedups():
    import functools
    if __package__ or "." in __name__:
        from . import _fast_paths, _speedups, _tables
    else:
        import _fast_paths
        import _speedups
        import _tables

    # The methods that only forward to a flat function, found in this
    # module's syntax tree when it was built (tools/gen_fast_paths.py): each
    # calls its flat function without a Python frame, the generated
    # function kept as its fallback for keywords and other argument counts.
    names = globals()
    for cls_name, name, flat, make, count in _fast_paths.METHODS:
        try:
            cls = names[cls_name]
            func = vars(cls)[name]
            fast = _speedups.method(getattr(_LowLevel, flat), func, count, make and getattr(_LowLevel, make))
        except (KeyError, AttributeError, TypeError) as e:
            raise ImportError("%s.%s: the fast-path table (_fast_paths.py) was not built from this module: %s"
                              % (cls_name, name, e)) from None
        functools.update_wrapper(fast, func)
        setattr(cls, name, fast)
    # The list and attribute classes, from the types table.
    for cls_name in _tables.LIST_CLASSES:
        _speedups.install(names[cls_name], cls_name)


_use_speedups()
del _use_speedups


class ConcurrentCPKCS11Lib(CPKCS11Lib):
    """A CPKCS11Lib whose methods let other Python threads run while the
    provider works.

    The same methods, arguments, results, return codes and exceptions as
    CPKCS11Lib, which it is a subclass of; each releases the interpreter
    lock around its provider calls. The provider works on copies of the
    arguments (bytes-like inputs are held, not copied): changing, growing or
    deleting an argument from another thread during a call never reaches the
    provider, and an output object receives the whole result when the call
    returns (nothing, if it was deleted meanwhile). Unload and C_Finalize wait
    for the calls in flight on other threads, waking those in
    C_WaitForSlotEvent first."""


def _use_concurrent():
    if __package__ or "." in __name__:
        from . import _speedups, _tables
    else:
        import _speedups
        import _tables
    _speedups.install_concurrent(ConcurrentCPKCS11Lib, CPKCS11Lib)
    _speedups.install_added(CPKCS11Lib, ConcurrentCPKCS11Lib)
    # PKCS#11 3.x interfaces and loading with a parameter string; the
    # interface records are the companion's.
    _speedups.install_interfaces(CPKCS11Lib, ConcurrentCPKCS11Lib)
    _speedups.CK_INTERFACE.__module__ = __name__
    globals()["CK_INTERFACE"] = _speedups.CK_INTERFACE
    # The information calls (the functions table's rows that fill a record),
    # straight to the core on the plain class too (the lock held): no argument
    # tuple, no flat function.
    _speedups.install_direct(CPKCS11Lib, _tables.DIRECT)
    # The records of the message and 3.2 functions: classes the companion
    # makes from the records table, _LowLevel having no type of them.
    names = globals()
    for record in _tables.PACKAGE_RECORDS:
        names[record] = getattr(_speedups, record)
    # Their records' number members, read without the generated getter.
    for record in _tables.FIELD_RECORDS:
        _speedups.install_fields(names[record])


_use_concurrent()
del _use_concurrent


def _with_dictionary(init):
    """CPython 3.11 specializes a method lookup on an instance whose class
    has a __dict__ slot only once that dictionary exists; 3.12 and later do
    it without one (and not with one). A library object's methods are called
    far more often than one is made: on 3.11 it gets its (empty) dictionary
    when it is made."""
    def __init__(self, *args, **kwargs):
        init(self, *args, **kwargs)
        self.__dict__
    __init__.__doc__, __init__.__wrapped__ = init.__doc__, init
    return __init__


if _swig_python_version_info < (3, 12):
    CPKCS11Lib.__init__ = _with_dictionary(CPKCS11Lib.__init__)
del _with_dictionary
%}
