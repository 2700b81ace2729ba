"""Reads the module's surface from the module itself: its flat functions in
table order with their calling conventions, its type registry (through the
shared capsule) and its constants. Used by test_surface.py."""
import ctypes

SINGLE, NOARGS, TUPLE = "single", "noargs", "tuple"


def convention(function):
    """The interpreter's own message tells a single-object function from a
    no-argument one; everything else unpacks its argument tuple itself."""
    try:
        function(*range(9))
    except TypeError as e:
        text = str(e)
        if text.endswith("takes exactly one argument (9 given)"):
            return SINGLE
        if text.endswith("takes no arguments (9 given)"):
            return NOARGS
    except Exception:
        pass
    return TUPLE


def functions(module):
    return [(name, convention(value)) for name, value in vars(module).items()
            if callable(value) and not isinstance(value, type)]


def constants(module):
    return [name for name, value in vars(module).items() if type(value) is int]


class _TypeInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("str", ctypes.c_char_p), ("dcast", ctypes.c_void_p),
                ("cast", ctypes.c_void_p), ("clientdata", ctypes.c_void_p), ("owndata", ctypes.c_int)]


class _CastInfo(ctypes.Structure):
    pass


_CastInfo._fields_ = [("type", ctypes.POINTER(_TypeInfo)), ("converter", ctypes.c_void_p),
                      ("next", ctypes.POINTER(_CastInfo)), ("prev", ctypes.POINTER(_CastInfo))]


class _ModuleInfo(ctypes.Structure):
    pass


_ModuleInfo._fields_ = [("types", ctypes.POINTER(ctypes.POINTER(_TypeInfo))), ("size", ctypes.c_size_t),
                        ("next", ctypes.POINTER(_ModuleInfo)), ("type_initial", ctypes.c_void_p),
                        ("cast_initial", ctypes.c_void_p), ("clientdata", ctypes.c_void_p)]

CAPSULE = b"swig_runtime_data4.type_pointer_capsule"


def registry():
    """[(registry name, declared text, [names it converts from])] of the
    first table in the shared ring (the only one when one module is loaded)."""
    import swig_runtime_data4
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    info = _ModuleInfo.from_address(get(swig_runtime_data4.type_pointer_capsule, CAPSULE))
    result = []
    for i in range(info.size):
        t = info.types[i].contents
        sources = []
        cast = ctypes.cast(t.cast, ctypes.POINTER(_CastInfo))
        while cast:
            name = cast.contents.type.contents.name.decode()
            if name != t.name.decode():
                sources.append(name)
            cast = cast.contents.next
        result.append((t.name.decode(), t.str.decode(), sorted(sources)))
    return result
