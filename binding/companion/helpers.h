/* The native side of pkcs11_lowlevel.helpers: read_attributes, template
 * building, caller_sized, provider_sized, random_bytes and find_objects, each
 * one call from Python, its provider calls made through the call layer
 * (provider_call.h): the interpreter lock is released for a
 * ConcurrentCPKCS11Lib and kept for a CPKCS11Lib.
 *
 * The attribute kinds are the package's own table (kinds.py), handed over
 * once by helpers.py at import (helpers_init): nothing here knows a kind by
 * attribute. The common cases are done here; every other case (an error to
 * report, a value of a rarer kind, a provider's mixed answer) goes to the
 * Python code that is the reference, so that messages and results are
 * written in one place: a function answers NotImplemented when the helper
 * must run its Python version instead (before or after its own provider
 * calls, which only read), and calls the Python encoder or decoder for a
 * single value where that is the rarer kind's rule.
 *
 * Outputs are written by the provider straight into the bytes object
 * returned: a length query, a fresh bytes object of n zero bytes, the call,
 * and the object shrunk if the provider returns less (the zeros: a provider
 * that reports more than it wrote hands on nothing of another object's). A
 * bytes object no Python code has seen yet is the call's own memory, so the
 * lock may be released while the provider fills it.
 *
 * One unit by job: helpers_common.cpp, helpers_attributes.cpp,
 * helpers_sized.cpp, helpers_objects.cpp. */
#ifndef PKCS11_LOWLEVEL_HELPERS_H
#define PKCS11_LOWLEVEL_HELPERS_H

#include <vector>

#include "arguments.h"
#include "attribute_kinds.h"
#include "provider_call.h"

namespace lowlevel {
namespace helpers {

/* The attribute kinds, numbered as the kinds table numbers them (the codes
 * helpers.py hands over in helpers_init): kBOOL, kULONG and so on. */
enum KindCode {
  kUnknown = -1,
#define LOWLEVEL_KIND_CODE(KIND, CODE, TEXT) k##KIND = CODE,
  LOWLEVEL_ATTRIBUTE_KINDS(LOWLEVEL_KIND_CODE)
#undef LOWLEVEL_KIND_CODE
};

struct State {
  PyObject *kinds = 0;          /* {type: kind code} */
  PyObject *big_value = 0;      /* {class: frozenset of key types whose CKA_VALUE is a big integer} */
  PyObject *decode = 0;         /* kinds.decode */
  PyObject *encode_one = 0;     /* helpers._attribute: one attribute, the reference way */
  PyObject *attributes = 0;     /* helpers.Attributes */
  PyObject *error = 0;          /* helpers.PKCS11Error */
  PyObject *attrlist = 0;       /* LowLevel.ckattrlist */
  PyTypeObject *concurrent = 0; /* LowLevel.ConcurrentCPKCS11Lib, or null */
  PyObject *sized = 0;          /* {the class's function: code} for caller_sized and provider_sized */
  swig_type_info *ty_attrs = 0;
  swig_type_info *ty_attr = 0;
};

/* What helpers.py handed over (helpers_init). */
State &state();

inline PyObject *not_implemented() { return Py_NewRef(Py_NotImplemented); }

/* A known class and key type: has and value. */
struct Known {
  bool has;
  unsigned long value;
};

/* Whether `lib` is of the concurrent class (its calls release the lock). */
bool lock_released(PyObject *lib);
LockMode lock_mode(PyObject *lib);

/* PKCS11Error(function, rv), raised; always null. */
PyObject *raise(const char *function, CK_RV rv);

/* An optional CK_ULONG argument (None or an int in range); false for any
 * other, which the reference answers. */
bool optional_ulong(PyObject *obj, Known *out);

/* The value of a live handle box or holder of type `ty`; false for any
 * other object. */
bool handle_value(PyObject *obj, swig_type_info *ty, unsigned long *out);

/* The template of a dict as helpers.template builds it, into `list`; false
 * with an exception set, or with none when the reference must build it
 * (not a dict). */
bool build(PyObject *mapping, PyObject *cls_obj, PyObject *key_obj, std::vector<CK_ATTRIBUTE_SMART> &list);

/* The native helpers, each one call from Python; NotImplemented where the
 * Python version must answer. */
PyObject *read_attributes(PyObject *const *args, Py_ssize_t n);
PyObject *make_template(PyObject *const *args, Py_ssize_t n);
PyObject *caller_sized(PyObject *method, PyObject *args);
PyObject *provider_sized(PyObject *method, PyObject *args);
PyObject *random_bytes(PyObject *const *args, Py_ssize_t n);
PyObject *find_objects(PyObject *const *args, Py_ssize_t n);

}  // namespace helpers
}  // namespace lowlevel

#endif
