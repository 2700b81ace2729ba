/* PKCS#11 3.x interfaces and loading with a parameter string
 * (interfaces.h). */
#include "interfaces.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "argument_rules.h"
#include "types.h"

namespace lowlevel {
namespace interfaces {

using arguments::Arg;
// The C++ form of one interface: name, version and flags without Python objects, so a library call
// can fill it while the interpreter lock is released. fill() and made() turn it into a
// CK_INTERFACE once the lock is held again.
typedef CPKCS11Lib::InterfaceInfo Info;

namespace {

/* --- CK_INTERFACE ------------------------------------------------------------ */

struct InterfaceObject {
  // Instances own `name`, which interface_new sets before the object is handed out and fill()
  // replaces, so the getters read it without a null test. A str cannot form a reference cycle, so
  // the type needs no garbage collector support.
  PyObject_HEAD
  PyObject *name;  /* a str */
  unsigned char major, minor;
  unsigned long flags;
};

// Null until init() has run; convert() and made() both use it, so init() comes before either of
// them.
PyTypeObject *interface_type = 0;

// Serves both Python's CK_INTERFACE() and made(). `args` must be a real tuple, since its size is
// read without a null test; `kwargs` may be null.
PyObject *interface_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
    PyErr_SetString(PyExc_TypeError, "CK_INTERFACE() takes no arguments");
    return 0;
  }
  // The name is created before the object, so a failure here leaves nothing half built, and a
  // failing tp_alloc has just this one reference to give back.
  PyObject *name = PyUnicode_FromString("");
  if (!name) return 0;
  InterfaceObject *self = (InterfaceObject *)type->tp_alloc(type, 0);
  if (!self) {
    Py_DECREF(name);
    return 0;
  }
  self->name = name;
  self->major = self->minor = 0;
  self->flags = 0;
  return (PyObject *)self;
}

// An instance of a type made from a spec holds a reference to that type. The type is read first
// and released last, because tp_free ends the life of the memory that `self` points to.
void interface_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  Py_CLEAR(((InterfaceObject *)self)->name);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *interface_name(PyObject *self, void *) { return Py_NewRef(((InterfaceObject *)self)->name); }

PyObject *interface_version(PyObject *self, void *) {
  InterfaceObject *o = (InterfaceObject *)self;
  // The two unsigned chars are promoted to int when passed as variable arguments, which is what
  // the "i" format expects.
  return Py_BuildValue("(ii)", o->major, o->minor);
}

PyObject *interface_flags(PyObject *self, void *) { return PyLong_FromUnsignedLong(((InterfaceObject *)self)->flags); }

PyObject *interface_repr(PyObject *self) {
  InterfaceObject *o = (InterfaceObject *)self;
  // Room enough for a 64-bit value: "0x", 16 hex digits and the terminating null take 19 of the 32
  // bytes.
  char flags[32];
  PyOS_snprintf(flags, sizeof flags, "0x%lx", o->flags);
  return PyUnicode_FromFormat("CK_INTERFACE(pInterfaceName=%R, version=(%d, %d), flags=%s)", o->name, o->major,
                              o->minor, flags);
}

PyGetSetDef interface_members[] = {
  {"pInterfaceName", interface_name, 0, "The interface's name.", 0},
  {"version", interface_version, 0, "Its function list's version, as (major, minor).", 0},
  {"flags", interface_flags, 0, "Its flags (CKF_INTERFACE_FORK_SAFE).", 0},
  {0, 0, 0, 0, 0},
};

PyType_Slot interface_slots[] = {
  {Py_tp_new, (void *)interface_new},
  {Py_tp_dealloc, (void *)interface_dealloc},
  {Py_tp_repr, (void *)interface_repr},
  {Py_tp_getset, interface_members},
  {Py_tp_doc, (void *)"CK_INTERFACE()\n--\n\nAn interface of a PKCS#11 provider: its name, its function list's "
                      "version and its flags, as C_GetInterfaceList and C_GetInterface give them (read-only)."},
  {0, 0},
};

PyType_Spec interface_spec = {"pkcs11_lowlevel.LowLevel.CK_INTERFACE", sizeof(InterfaceObject), 0,
                              Py_TPFLAGS_DEFAULT, interface_slots};

/* `info` into `o`; false with an exception set. */
bool fill(InterfaceObject *o, const Info &info) {
  // Bytes that are not valid UTF-8 are dropped instead of failing the call: the bytes 50 FF 4B
  // become "PK". Decoding comes before the first store, so a failure leaves `o` as it was.
  PyObject *name = PyUnicode_DecodeUTF8(info.name.data(), (Py_ssize_t)info.name.size(), "ignore");
  if (!name) return false;
  // The new name is stored before the old one is released, so `o` holds a valid str throughout.
  Py_SETREF(o->name, name);
  o->major = info.version.major;
  o->minor = info.version.minor;
  o->flags = info.flags;
  return true;
}

/* A new CK_INTERFACE of `info`, or null with an exception set. */
PyObject *made(const Info &info) {
  PyObject *args = PyTuple_New(0);
  if (!args) return 0;
  PyObject *o = interface_new(interface_type, args, 0);
  Py_DECREF(args);
  // When fill() fails, the fresh object is released and `o` becomes null, while the exception
  // fill() set stays for the caller.
  if (o && !fill((InterfaceObject *)o, info)) Py_CLEAR(o);
  return o;
}

/* --- arguments ------------------------------------------------------------- */

const char kNameType[] = "char const *";
const char kVersionType[] = "CK_VERSION *";

// Returns false so that the bool converters can raise and fail in a single return statement.
bool type_error(const char *function, int position, const char *declared) {
  arguments::argument_error(PyExc_TypeError, function, position, declared);
  return false;
}

/* A str or None (null); false with the module's text argument errors. */
bool take_name(const char *function, int position, PyObject *obj, const char **text) {
  if (obj == Py_None) {
    *text = 0;
    return true;
  }
  // `*text` stays usable for as long as the str object is alive, so callers must keep `obj`
  // referenced while they use it. An embedded null gets its own ValueError, because the text is
  // passed on as a C string, which would end at that null.
  const int code = str_text(obj, text);
  if (code == SWIG_OK) return true;
  if (code == SWIG_ValueError) {
    PyErr_Format(PyExc_ValueError, "in method '%s', argument %d of type '%s': embedded null character", function,
                 position, kNameType);
    return false;
  }
  return type_error(function, position, kNameType);
}

/* (major, minor), each an int of 0 to 255, or None (null). */
bool take_version(const char *function, int position, PyObject *obj, CK_VERSION *version, bool *given) {
  *given = false;
  // None succeeds with `given` false and `version` untouched, so a caller must look at `given`
  // before it reads the version.
  if (obj == Py_None) return true;
  unsigned long major, minor;
  // Both numbers are capped at 255 because they are narrowed to CK_BYTE below: (3, 2) gives major
  // 3 and minor 2, while (3, 256) is refused instead of wrapping to 3.0.
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2 || !arguments::take_ulong(PyTuple_GET_ITEM(obj, 0), 255, &major) ||
      !arguments::take_ulong(PyTuple_GET_ITEM(obj, 1), 255, &minor)) {
    // take_ulong can fail with or without an exception set. One that is already set is kept;
    // otherwise the general type error for the argument is raised.
    if (PyErr_Occurred()) return false;
    return type_error(function, position, kVersionType);
  }
  version->major = static_cast<CK_BYTE>(major);
  version->minor = static_cast<CK_BYTE>(minor);
  *given = true;
  return true;
}

bool take_flags(const char *function, int position, PyObject *obj, unsigned long *flags) {
  // The limit is the largest unsigned long, so the whole range of the C type is accepted.
  if (arguments::take_ulong(obj, static_cast<unsigned long>(-1), flags)) return true;
  if (PyErr_Occurred()) return false;
  return type_error(function, position, "unsigned long");
}

}  // namespace

// Fills the parts of `a` that the invoke_ functions below read. Strings and objects are stored as
// borrowed pointers, so the Python arguments must outlive the library call. `kind` is expected to
// be one that takes() accepts; another one ends in the type error of the default case.
bool convert(const char *function, int position, char kind, PyObject *obj, Arg &a) {
  switch (kind) {
    case 'N':
      if (!take_name(function, position, obj, &a.label)) return false;
      // null_pointer tells None apart from a name, and invoke_C_GetInterface tests it before it
      // uses the label.
      a.null_pointer = !a.label;
      return true;
    case 'V': {
      bool given;
      // The version is kept in the cryptokiVersion member of the argument's info record, which
      // serves here purely as storage; invoke_C_GetInterface reads it back from there.
      if (!take_version(function, position, obj, &a.record.info.cryptokiVersion, &given)) return false;
      a.null_pointer = !given;
      return true;
    }
    case 'Q':
      if (obj == Py_None) {
        arguments::null_reference_error(function, position, "list");
        return false;
      }
      // The list check is what allows invoke_C_GetInterfaceList to refill the object with
      // PyList_SetSlice.
      if (!PyList_Check(obj)) return type_error(function, position, "list");
      a.given = obj;
      return true;
    case 'q':
      if (obj == Py_None) {
        arguments::null_reference_error(function, position, "CK_INTERFACE *");
        return false;
      }
      // invoke_C_GetInterface casts this object to InterfaceObject without a further test, so the
      // type must be settled here.
      if (!PyObject_TypeCheck(obj, interface_type)) return type_error(function, position, "CK_INTERFACE *");
      a.given = obj;
      return true;
    default:
      return type_error(function, position, "?");
  }
}

/* --- the methods ----------------------------------------------------------- */

namespace {

/* The arguments of a method that takes `count` of them by these names,
 * positional then keywords, into `out` (borrowed); false with TypeError. */
bool parse(const char *method, const char *const *names, Py_ssize_t count, PyObject *const *args, Py_ssize_t n,
           PyObject *kwnames, PyObject **out) {
  // A null slot means "not given yet"; both the duplicate test and the missing-argument test below
  // depend on it.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = 0;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (n > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d arguments (%d given)", method, (int)count, (int)(n + nkw));
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = args[i];
  // In the fastcall convention keyword values follow the positional ones in `args`. For
  // LoadWithReserved("p", reserved="x"), n is 1, so keyword 0 is args[1] and goes to out[1].
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0; i < count; ++i)
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) at = i;
    // The test for an unknown name comes first, since out[at] must not be read with at = -1. A
    // slot filled already means the argument came twice, as in LoadWithReserved("p", path="q").
    if (at < 0 || out[at]) {
      PyErr_Format(PyExc_TypeError, at < 0 ? "%s() got an unexpected keyword argument '%U'"
                                           : "%s() got multiple values for argument '%U'", method, key);
      return false;
    }
    out[at] = args[n + k];
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", method, names[i]);
      return false;
    }
  }
  return true;
}

/* The library object behind `self`, or null with the module's message. */
CPKCS11Lib *self_library(PyObject *self, const char *function) {
  CPKCS11Lib *lib = arguments::library(self);
  if (!lib) arguments::argument_error(PyExc_TypeError, function, 1, "CPKCS11Lib *");
  return lib;
}

// CK_RV is unsigned, so the loader's -1 is held as the largest value; the cast to long gives
// Python -1 again.
PyObject *code(CK_RV rv) { return PyLong_FromLong(static_cast<long>(rv)); }

// Instantiated once per lock mode, so each library class gets its own function. Arguments are
// converted and checked before `self` is resolved, and argument positions in messages start at 2
// because the library object counts as 1.
template <LockMode kMode>
PyObject *use_interface(PyObject *self, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
  static const char *const names[] = {"pInterfaceName", "pVersion", "flags"};
  static const char function[] = "CPKCS11Lib_UseInterface";
  PyObject *given[3];
  if (!parse("UseInterface", names, 3, args, n, kwnames, given)) return 0;
  const char *name;
  CK_VERSION version = {0, 0};
  bool versioned;
  unsigned long flags;
  if (!take_name(function, 2, given[0], &name) || !take_version(function, 3, given[1], &version, &versioned) ||
      !take_flags(function, 4, given[2], &flags))
    return 0;
  // The name is checked and then dropped: None and "PKCS 11" lead to the same call, which receives
  // just the version and flags.
  if (name && std::strcmp(name, "PKCS 11") != 0) {
    PyErr_Format(PyExc_ValueError, "in method '%s', argument 2: only the \"PKCS 11\" interface is used, not %R",
                 function, given[0]);
    return 0;
  }
  // Only the major number is checked here: (2, 40) and (3, 0) pass, (1, 0) is a ValueError. None
  // skips the test and reaches the library as a null version.
  if (versioned && version.major != 2 && version.major != 3) {
    PyErr_Format(PyExc_ValueError, "in method '%s', argument 3: a version of 2.x or 3.x, not %R", function,
                 given[1]);
    return 0;
  }
  CPKCS11Lib *lib = self_library(self, function);
  if (!lib) return 0;
  CK_RV rv;
  try {
    rv = call_library(*lib, kMode,
                      [&](CPKCS11Lib &holder) { return holder.UseInterface(versioned ? &version : 0, flags); });
  } catch (const std::bad_alloc &) {
    // C++ exceptions must not travel through the interpreter's C frames, so running out of memory
    // is turned into MemoryError here.
    return PyErr_NoMemory();
  }
  return code(rv);
}

template <LockMode kMode>
PyObject *interface_in_use(PyObject *self, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
  PyObject *none[1];
  // With a count of 0 the null `names` is never indexed, and a positional or keyword argument is a
  // TypeError.
  if (!parse("InterfaceInUse", 0, 0, args, n, kwnames, none)) return 0;
  CPKCS11Lib *lib = self_library(self, "CPKCS11Lib_InterfaceInUse");
  if (!lib) return 0;
  ProviderInterface in;
  CK_RV found;
  try {
    found = call_library(*lib, kMode, [&](CPKCS11Lib &holder) -> CK_RV { return holder.InterfaceInUse(in); });
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  // Here the result is a truth value and not a return code: zero means no interface is in use,
  // nonzero that `in` has been filled.
  if (!found) Py_RETURN_NONE;
  Info info = {"PKCS 11", in.version, in.flags};
  return made(info);
}

template <LockMode kMode>
PyObject *load_with_reserved(PyObject *self, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
  static const char *const names[] = {"path", "reserved"};
  static const char function[] = "CPKCS11Lib_LoadWithReserved";
  PyObject *given[2];
  if (!parse("LoadWithReserved", names, 2, args, n, kwnames, given)) return 0;
  const char *path, *reserved;
  /* The path as Load takes it (None: no path, the loader's -1). */
  if (!take_name(function, 2, given[0], &path)) return 0;
  // take_name accepts None as a null pointer, so None is refused first; that makes the `*reserved`
  // read below valid.
  if (given[1] == Py_None) return type_error(function, 3, kNameType), nullptr;
  if (!take_name(function, 3, given[1], &reserved)) return 0;
  if (!*reserved) {
    PyErr_Format(PyExc_ValueError, "in method '%s', argument 3: the parameter string is empty", function);
    return 0;
  }
  CPKCS11Lib *lib = self_library(self, function);
  if (!lib) return 0;
  CK_RV rv;
  try {
    // With the lock held throughout, no other thread can run Python code that destroys the library
    // object, so it is loaded in place.
    if (kMode == kKeepLock) {
      rv = lib->LoadWithReserved(path, reserved);
    } else {
      /* As the concurrent Load: into an object of the call's own, taken
       * by `self` once the lock is held again (found again: another thread
       * may have destroyed it meanwhile). The texts stay alive: the
       * caller's arguments hold their str objects. */
      CPKCS11Lib fresh;
      PyThreadState *state = PyEval_SaveThread();
      try {
        rv = fresh.LoadWithReserved(path, reserved);
      } catch (...) {
        // The lock is taken back before the exception goes on, because the handler outside calls
        // PyErr_NoMemory, which needs it.
        restore_thread(state);
        throw;
      }
      restore_thread(state);
      // Take() runs whatever `rv` is, so `self` receives the state of a failed load too. If the
      // object is gone, `fresh` is told to forget its state before its destructor runs, and `rv`
      // is still returned.
      if ((lib = arguments::library(self))) lib->Take(fresh);
      else fresh.Forget();
    }
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  return code(rv);
}

// The cast goes through void (*)(void) because these functions take more parameters than a
// PyCFunction; the METH flags tell the interpreter the real signature. The closing zero entry ends
// the loop in install().
#define LOWLEVEL_METHODS(MODE)                                                                                    \
  {"UseInterface", (PyCFunction)(void (*)(void))use_interface<MODE>, METH_FASTCALL | METH_KEYWORDS,              \
   "UseInterface($self, pInterfaceName, pVersion, flags)\n--\n\n"                                                  \
   "Makes the \"PKCS 11\" interface that C_GetInterface hands out for this version (major, minor)\n"             \
   "(None: the provider's choice) and flags the one the PKCS#11 3.x methods use, for this Load and\n"            \
   "its duplicates; a 2.x version means the 2.x function list only. pInterfaceName is \"PKCS 11\" or\n"          \
   "None. The provider's code; on failure the interface in use is unchanged."},                                 \
  {"InterfaceInUse", (PyCFunction)(void (*)(void))interface_in_use<MODE>, METH_FASTCALL | METH_KEYWORDS,         \
   "InterfaceInUse($self)\n--\n\n"                                                                                 \
   "The CK_INTERFACE the PKCS#11 3.x methods use (chosen on first use: the newest \"PKCS 11\"\n"                  \
   "interface C_GetInterface hands out, 3.2, else 3.0), or None: the 2.x function list only, or\n"              \
   "nothing loaded."},                                                                                             \
  {"LoadWithReserved", (PyCFunction)(void (*)(void))load_with_reserved<MODE>, METH_FASTCALL | METH_KEYWORDS,     \
   "LoadWithReserved($self, path, reserved)\n--\n\n"                                                               \
   "Load(path), with the str reserved as the pReserved of C_Initialize's arguments (a provider's\n"              \
   "parameter string: NSS's soft token needs one), kept and passed again by C_Initialize() and\n"               \
   "by a forked child's re-initialisation. The codes of Load; an empty string is ValueError."},               \
  {0, 0, 0, 0}

// Method descriptors keep a pointer to their PyMethodDef, so both tables must be static and
// outlive the classes they are installed on.
PyMethodDef plain_methods[] = {LOWLEVEL_METHODS(kKeepLock)};
PyMethodDef concurrent_methods[] = {LOWLEVEL_METHODS(kReleaseLock)};

#undef LOWLEVEL_METHODS

}  // namespace

int init(PyObject *module) {
  interface_type = (PyTypeObject *)PyType_FromSpec(&interface_spec);
  if (!interface_type) return -1;
  // PyModule_AddObject takes over one reference when it succeeds. The extra one keeps
  // interface_type valid even if the name is later deleted from the module.
  Py_INCREF(interface_type);
  if (PyModule_AddObject(module, "CK_INTERFACE", (PyObject *)interface_type)) {
    Py_DECREF(interface_type);
    return -1;
  }
  return 0;
}

PyObject *install(PyObject *, PyObject *args) {
  PyObject *classes[2];
  if (!PyArg_ParseTuple(args, "O!O!:install_interfaces", &PyType_Type, &classes[0], &PyType_Type, &classes[1]))
    return 0;
  if (!lowlevel::types::require_types()) return 0;
  for (int c = 0; c < 2; ++c) {
    // The order of the two arguments picks the lock mode: the first class gets the methods that
    // keep the lock, the second those that release it.
    for (PyMethodDef *def = c == 0 ? plain_methods : concurrent_methods; def->ml_name; ++def) {
      PyObject *descr = PyDescr_NewMethod((PyTypeObject *)classes[c], def);
      if (!descr) return 0;
      const int rc = PyObject_SetAttrString(classes[c], def->ml_name, descr);
      Py_DECREF(descr);
      if (rc) return 0;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace interfaces

namespace added {

using interfaces::Info;

CK_RV invoke_C_GetInterfaceList(const CPKCS11Lib &lib, LockMode mode, arguments::Arg *a) {
  // The library fills a plain vector, and Python objects are made after the call has returned. On
  // a code other than CKR_OK the caller's list is left as it was.
  std::vector<Info> got;
  const CK_RV rv = call_library(lib, mode, [&](CPKCS11Lib &holder) { return holder.GetInterfaceList(got); });
  if (rv != CKR_OK) return rv;
  PyObject *items = PyList_New(static_cast<Py_ssize_t>(got.size()));
  if (!items) throw std::bad_alloc();
  for (std::size_t i = 0; i < got.size(); ++i) {
    PyObject *o = interfaces::made(got[i]);
    if (!o) {
      // Slots not yet filled are null, which the list's deallocation accepts, so a partly filled
      // list can simply be released.
      Py_DECREF(items);
      throw std::bad_alloc();
    }
    // Hands the reference to `o` over to the list, so it is not released here.
    PyList_SET_ITEM(items, static_cast<Py_ssize_t>(i), o);
  }
  /* Cleared and refilled in one step. */
  const int failed = PyList_SetSlice(a[1].given, 0, PY_SSIZE_T_MAX, items);
  Py_DECREF(items);
  if (failed) throw std::bad_alloc();
  return rv;
}

CK_RV invoke_C_GetInterface(const CPKCS11Lib &lib, LockMode mode, arguments::Arg *a) {
  Info info = {std::string(), {0, 0}, 0};
  // Indices 1 to 4 follow the Python parameters: name, version, the CK_INTERFACE to write, flags.
  // None becomes a null pointer, leaving that choice to the provider.
  const char *name = a[1].null_pointer ? 0 : a[1].label;
  const CK_VERSION *version = a[2].null_pointer ? 0 : &a[2].record.info.cryptokiVersion;
  const CK_FLAGS flags = a[4].ulong;
  const CK_RV rv =
      call_library(lib, mode, [&](CPKCS11Lib &holder) { return holder.GetInterface(name, version, info, flags); });
  // The caller's CK_INTERFACE is written just on CKR_OK; after another code it keeps its earlier
  // contents.
  if (rv == CKR_OK && !interfaces::fill(reinterpret_cast<interfaces::InterfaceObject *>(a[3].given), info))
    throw std::bad_alloc();
  return rv;
}

}  // namespace added
}  // namespace lowlevel
