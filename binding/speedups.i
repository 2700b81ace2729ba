/* The proxy classes' fast paths (the companion module _speedups, built from
 * companion/speedups.cpp beside _LowLevel): generated methods that only forward to a
 * flat function call it without a Python frame, the lists iterate and give
 * their bytes in C, and an attribute gives its value as bytes. */
%pythoncode %{
def _use_speedups():
    import functools
    if __package__ or "." in __name__:
        from . import _speedups
    else:
        import _speedups

    templates = {}

    def compile_template(shape, count, arity):
        """The code object of one generated form, with stand-in names."""
        names = ["a%d" % i for i in range(arity)]
        if count < 0:
            names[-1] = "*" + names[-1]
        if shape == "init":
            body = "_LowLevel.F(%s, _LowLevel.N(%s))" % (names[0], ", ".join(names[1:]))
        else:
            body = "return _LowLevel.F(%s)" % ", ".join(names)
        # Compiled, not run, beside an import of _LowLevel as in this module
        # (the compiler treats attributes of imported names differently).
        source = "import _LowLevel\ndef f(%s):\n    %s\n" % (", ".join(names), body)
        return next(c for c in compile(source, "<template>", "exec").co_consts if hasattr(c, "co_code"))

    def forwarding(func):
        """(flat function, new_X or None, argument count with self or -1)
        when `func` is exactly one of the forms SWIG generates: a method
        returning flat(self, <its arguments>), or an __init__ calling
        X_swiginit(self, new_X(<its arguments>)); else None."""
        code = func.__code__
        # Plain positional parameters, then at most *args: no keyword-only
        # ones, no **kwargs (the code object says so without inspect).
        if (code.co_names[:1] != ("_LowLevel",) or func.__kwdefaults__ or func.__closure__ or not code.co_argcount
                or code.co_kwonlyargcount or code.co_posonlyargcount or code.co_flags & 0x08):
            return None
        names = list(code.co_varnames[:code.co_argcount])
        count = len(names)
        if code.co_flags & 0x04:
            names.append("*" + code.co_varnames[code.co_argcount])
            count = -1
        if func.__name__ == "__init__" and len(code.co_names) == 3:
            shape = "init"
            make = getattr(_LowLevel, code.co_names[2], None)
        elif len(code.co_names) == 2:
            shape = "method"
            make = None
        else:
            return None
        # The bytecode of a form depends only on its shape and number of
        # parameters (names are indices into co_names and co_varnames): one
        # template per such form, compiled once, serves every method of it.
        template = templates.get((shape, count, len(names)))
        if template is None:
            template = templates[shape, count, len(names)] = compile_template(shape, count, len(names))
        if (template.co_code != code.co_code or len(template.co_names) != len(code.co_names)
                or len(template.co_varnames) != len(code.co_varnames)):
            return None
        flat = getattr(_LowLevel, code.co_names[1], None)
        if flat is None or (code.co_names[2:] and make is None):
            return None
        return flat, make, count

    holder = CK_SESSION_HANDLE()
    _speedups.adopt_types(holder.this, holder.cast())
    del holder
    for cls in list(globals().values()):
        if not (isinstance(cls, type) and cls.__module__ == __name__ and "thisown" in vars(cls)):
            continue
        for name, func in list(vars(cls).items()):
            if type(func) is not type(_use_speedups):
                continue
            found = forwarding(func)
            if found:
                flat, make, count = found
                fast = _speedups.method(flat, func, count, make)
                functools.update_wrapper(fast, func)
                setattr(cls, name, fast)
    for cls in (ckbytelist, ckulonglist, ckattrlist, CK_ATTRIBUTE_SMART):
        _speedups.install(cls, cls.__name__)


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
        from . import _speedups
    else:
        import _speedups
    _speedups.install_concurrent(ConcurrentCPKCS11Lib, CPKCS11Lib)
    _speedups.install_added(CPKCS11Lib, ConcurrentCPKCS11Lib)
    # The information calls, straight to the core on the plain class too (the
    # lock held): no argument tuple, no flat function.
    _speedups.install_direct(CPKCS11Lib, ["C_GetInfo", "C_GetSlotInfo", "C_GetTokenInfo", "C_GetSessionInfo",
                                          "C_GetMechanismInfo"])
    # Their records' number members, read without the generated getter.
    for record in (CK_INFO, CK_SLOT_INFO, CK_TOKEN_INFO, CK_SESSION_INFO, CK_MECHANISM_INFO):
        _speedups.install_fields(record)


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
