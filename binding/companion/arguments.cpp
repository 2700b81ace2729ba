/* Argument conversion and SWIG's messages (arguments.h). The one unit of
 * the companion that reads the mechanism records' tables. */
#include "arguments.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "argument_rules.h"
#include "lifetimes.h"
#include "types.h"

// The included tables are expected to name their SWIG types through this macro, so it has to be
// defined before the include; it is undefined straight after so that it stays local to them.
#define LOWLEVEL_SWIG_TYPE(NAME) ::lowlevel::types::NAME
#include "mechanism_records.h"
#undef LOWLEVEL_SWIG_TYPE

namespace lowlevel {
namespace arguments {

// The flat copy brings over the type and lengths but leaves the caller's addresses in place;
// copy_members then swaps each pointer member for one into blocks_. The copied mechanism is
// therefore usable only as long as this object lives.
bool MechanismCopy::copy(CK_MECHANISM *from) {
  const RecordKind &kind = *record_kind(types::CK_MECHANISM);
  std::memcpy(&mechanism, from, sizeof mechanism);
  return copy_members(from, &mechanism, kind);
}

// Walks the pointer members listed in `kind`, copying what each one addresses and storing the new
// address at the same offset in `to`. Referents are looked up by the original record `from`, while
// only `to` is changed. A false return leaves `to` half converted, so the copy must then be
// dropped.
bool MechanismCopy::copy_members(const void *from, void *to, const RecordKind &kind) {
  const Referent *referents = referents_of(const_cast<void *>(from), kind);
  for (std::size_t i = 0; i < kind.count; ++i) {
    void *address;
    std::size_t extent;
    const RecordKind *inner;
    // A member with nothing behind it resolves with a null address and is stored as a null
    // pointer; one that cannot be resolved fails the whole copy.
    if (!resolve(referents[i].object, &address, &extent, &inner)) return false;
    void *copied = 0;
    if (address) {
      const unsigned char *bytes = static_cast<const unsigned char *>(address);
      blocks_.emplace_back(bytes, bytes + extent);
      /* Never a null pointer for an object given, even an empty one. */
      if (blocks_.back().empty()) blocks_.back().push_back(0);
      copied = blocks_.back().data();
      // A block that is itself a record still holds the original's pointers after the byte copy,
      // so it goes through the same replacement. `copied` stays valid although the recursion may
      // grow blocks_.
      if (inner && inner->count && !copy_members(address, copied, *inner)) return false;
    }
    *reinterpret_cast<void **>(static_cast<char *>(to) + kind.members[i].pointer) = copied;
  }
  return true;
}

std::vector<ByteVector> &idle_outputs() {
  /* Never destroyed: a thread may still call while the process exits. */
  static std::vector<ByteVector> *idle = new std::vector<ByteVector>();
  return *idle;
}

SwigPyObject *live_object(PyObject *obj, swig_type_info *ty) {
  SwigPyObject *s;
  return object_of(obj, ty, &s) == SWIG_OK ? s : 0;
}

CPKCS11Lib *library(PyObject *self) {
  SwigPyObject *s = live_object(self, types::CPKCS11Lib);
  return s ? static_cast<CPKCS11Lib *>(s->ptr) : 0;
}

// Both bounds are inclusive: with max 255, as for kind 'c', 255 is taken and 256 is refused.
bool take_ulong(PyObject *obj, unsigned long max, unsigned long *out) {
  return ulong_value(obj, max, out) == SWIG_OK;
}

bool take_buffer(PyObject *obj, Arg &a) {
  if (!a.buffer.take(obj)) return false;
  // The input refers to memory that a.buffer exports, so both stay together in the same Arg for
  // the length of the call.
  a.input = ByteInput(a.buffer.data(), a.buffer.size());
  return true;
}

/* The list an output argument names, by _LowLevel's own rule (output_list),
 * or null (no error set). */
inline SwigPyObject *output_object(PyObject *obj, swig_type_info *ty) {
  SwigPyObject *s;
  return output_list(obj, ty, &s) == SWIG_OK ? s : 0;
}

// The reference taken here is dropped by ~Arg. The previous target is not released, so call it at
// most once for an Arg.
inline void hold(Arg &a, SwigPyObject *s) {
  Py_INCREF(s);
  a.target = s;
}

swig_type_info *record_type(char kind, std::size_t *size) {
  switch (kind) {
    case 'i': *size = sizeof(CK_INFO); return types::CK_INFO;
    case 'l': *size = sizeof(CK_SLOT_INFO); return types::CK_SLOT_INFO;
    case 'k': *size = sizeof(CK_TOKEN_INFO); return types::CK_TOKEN_INFO;
    case 'n': *size = sizeof(CK_SESSION_INFO); return types::CK_SESSION_INFO;
    default: *size = sizeof(CK_MECHANISM_INFO); return types::CK_MECHANISM_INFO;
  }
}

// Output kinds call hold() as their last step: after a failed conversion the target is still null,
// and write_back_all passes over that argument.
bool convert(char kind, PyObject *obj, Arg &a) {
  SwigPyObject *s;
  switch (kind) {
    case 'u': return take_ulong(obj, (unsigned long)-1, &a.ulong);
    case 'c': return take_ulong(obj, 255, &a.ulong);
    case 'S':
    case 'O':
      if (!(s = live_object(obj, kind == 'S' ? types::CK_SESSION_HANDLE : types::CK_OBJECT_HANDLE))) return false;
      // Read by value: no target is held, so nothing is written back to the box.
      a.ulong = *static_cast<unsigned long *>(s->ptr);
      return true;
    case 'h':
    case 'o':
    case 'p':
      s = live_object(obj, kind == 'h' ? types::CK_SESSION_HANDLE
                           : kind == 'o' ? types::CK_OBJECT_HANDLE : types::unsigned_long);
      if (!s) return false;
      a.ulong = *static_cast<unsigned long *>(s->ptr);
      hold(a, s);
      return true;
    case 'w':
      /* An int (goes in and comes back as an int), None (a null pointer,
       * None back), or a pointer object or handle holder (its value goes
       * in, and a view of it comes back). */
      if (PyLong_Check(obj)) return take_ulong(obj, (unsigned long)-1, &a.ulong);
      // The assignment is also the result: None counts as converted. With no target held,
      // write_back_all skips the argument.
      if (obj == Py_None) return a.null_pointer = true;
      if (!(s = live_object(obj, types::unsigned_long))) return false;
      a.ulong = *static_cast<unsigned long *>(s->ptr);
      // `given` keeps the argument as it was passed, next to the held pointer object, so that this
      // case can be told from a plain int, which leaves both null.
      a.given = obj;
      hold(a, s);
      return true;
    case 'b':
      if (take_buffer(obj, a)) return true;
      if (!(s = live_object(obj, types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t))) return false;
      try {
        // Unlike an exported buffer, a list can be changed by another thread while the lock is
        // released, hence the copy. The ByteInput is built after it because the assignment may
        // allocate the storage it refers to.
        a.bytes = *static_cast<ByteVector *>(s->ptr);
      } catch (const std::bad_alloc &) {
        return false;
      }
      a.input = ByteInput(a.bytes);
      return true;
    case 'M':
      /* None: no parameter (a null pointer and 0). */
      if (obj == Py_None) return a.null_pointer = true;
      try {
        return a.more().param.take(obj);
      } catch (const std::bad_alloc &) {
        return false;
      }
    case 'z':
      return str_text(obj, &a.label) == SWIG_OK;
    case 'a':
      /* The record is filled after the call (write_back_all), from what
       * the provider wrote into the call's own. */
      if (!message_params::take_async_data(obj, a.record.async)) return false;
      a.given = obj;
      return true;
    case 'B':
    case 'F':
    case 'P':
      if (!(s = output_object(obj, types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t))) return false;
      try {
        /* A caller-sized output offers the caller's list as it is (its
         * bytes, in a pooled buffer: never what an earlier call left there,
         * which a provider that reports more than it wrote would hand on):
         * on CKR_OK the provider's bytes replace the list, on failure it
         * stays as it is. */
        if (kind != 'P') {
          std::vector<ByteVector> &idle = idle_outputs();
          if (!idle.empty()) {
            a.bytes.swap(idle.back());
            idle.pop_back();
          }
          // Set even when the pool was empty, so that ~Arg adds a newly grown buffer to it. It is
          // also set before the assign below, so a buffer taken from the pool goes back if that
          // throws.
          a.pooled = true;
          const ByteVector &given = *static_cast<ByteVector *>(s->ptr);
          a.bytes.assign(given.begin(), given.end());
        } else {
          a.bytes = *static_cast<ByteVector *>(s->ptr);
        }
      } catch (const std::bad_alloc &) {
        return false;
      }
      hold(a, s);
      return true;
    case 'L':
      if (!(s = output_object(obj, types::std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t))) return false;
      try {
        a.ulongs = *static_cast<ULongVector *>(s->ptr);
        // The second copy lets write_back see whether the provider changed anything. If the values
        // are the same after the call, the caller's list is not touched.
        a.ulongs_before = a.ulongs;
      } catch (const std::bad_alloc &) {
        return false;
      }
      hold(a, s);
      return true;
    case 't':
      /* A sequence of attributes is read item by item, as the plain
       * methods read it. */
      if (elementwise(obj)) return template_items(obj, types::CK_ATTRIBUTE_SMART, &a.attrs) == SWIG_OK;
      [[fallthrough]]; /* the ckattrlist itself */
    case 'T':
      s = kind == 'T' ? output_object(obj, types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t)
                      : live_object(obj, types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t);
      if (!s) return false;
      try {
        a.attrs = *static_cast<AttrVector *>(s->ptr);
      } catch (const std::bad_alloc &) {
        return false;
      }
      // A template that is only read needs no target: its attributes are already copied and
      // nothing goes back.
      if (kind == 'T') hold(a, s);
      return true;
    case 'm': {
      if (!(s = live_object(obj, types::CK_MECHANISM))) return false;
      CK_MECHANISM *mechanism = static_cast<CK_MECHANISM *>(s->ptr);
      // The pointer members must be current before copy() reads through them. The names are left
      // empty because the error is cleared at once: false from here carries no message, and the
      // caller words its own.
      if (!refresh(mechanism, *record_kind(types::CK_MECHANISM), "", 0, "")) {
        PyErr_Clear();
        return false;
      }
      try {
        return a.mechanism.copy(mechanism);
      } catch (const std::bad_alloc &) {
        return false;
      }
    }
    case 's':
      return str_text(obj, &a.label) == SWIG_OK;
    default:
      if (!(s = live_object(obj, record_type(kind, &a.record_size)))) return false;
      // The call's record starts with the caller's present contents, so fields the provider leaves
      // alone return unchanged. record_size, set just above, is what makes write_back copy it.
      std::memcpy(&a.record, s->ptr, a.record_size);
      hold(a, s);
      return true;
  }
}

// Only the list is held here; `direct` stays null until place_outputs. `bytes` may still contain
// what an earlier call left in the pooled buffer, so it is scratch space and not an input.
bool take_output_in_place(PyObject *obj, Arg &a) {
  SwigPyObject *s = output_object(obj, types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t);
  if (!s) return false;
  /* The saved bytes' buffer from the pool: a large output needs no fresh
   * memory for them. */
  std::vector<ByteVector> &idle = idle_outputs();
  if (!idle.empty()) {
    a.bytes.swap(idle.back());
    idle.pop_back();
  }
  a.pooled = true;
  hold(a, s);
  return true;
}

bool place_outputs(const char *kinds, std::size_t count, Arg *a, std::size_t *which) {
  for (std::size_t i = 0; i < count; ++i) {
    Arg &arg = a[i + 1];
    // convert() leaves the same marks (target and pooled) on a B or F output. Running this for a
    // call that releases the lock would thus point the provider at a list other threads can
    // change.
    if ((kinds[i] != 'B' && kinds[i] != 'F') || !arg.target || !arg.pooled || arg.direct) continue;
    // The address is looked up again because the list may have gone since it was taken. The index
    // reported counts self as a[0]: for kinds "SbB" a destroyed list gives 3.
    if (!(arg.direct = static_cast<ByteVector *>(live_pointer(arg.target)))) {
      *which = i + 1;
      return false;
    }
  }
  return true;
}

// Looks the object up afresh instead of trusting the address seen at conversion. The code decides
// only for B and F; the other kinds are copied back on failure too, so what the provider set along
// with an error still reaches the caller.
void write_back(char kind, Arg &a, CK_RV rv) {
  if (a.direct) return;
  void *p = live_pointer(a.target);
  if (!p) return;
  switch (kind) {
    case 'h':
    case 'o':
    case 'p':
    case 'w':
      *static_cast<unsigned long *>(p) = a.ulong;
      break;
    case 'B':
    case 'F':
      if (rv == CKR_OK) static_cast<ByteVector *>(p)->assign(a.bytes.begin(), a.bytes.end());
      break;
    case 'P':
      static_cast<ByteVector *>(p)->assign(a.bytes.begin(), a.bytes.end());
      break;
    case 'L':
      // Comparing with the values from before the call keeps a change made to the list meanwhile,
      // as long as the provider wrote nothing. If [1, 2] went in and comes out as [1, 2], the list
      // stays as it now is.
      if (a.ulongs != a.ulongs_before) static_cast<ULongVector *>(p)->assign(a.ulongs.begin(), a.ulongs.end());
      break;
    case 'T': {
      /* Element by element where the list kept its length, so that element
       * views keep their place. */
      AttrVector &list = *static_cast<AttrVector *>(p);
      // The length compared is the list's present one. With 3 attributes here and 3 in the call's
      // copy each is assigned in its place; with 4 against 3 the whole list is replaced.
      if (list.size() == a.attrs.size()) {
        for (std::size_t i = 0; i < list.size(); ++i) list[i] = a.attrs[i];
      } else {
        list = a.attrs;
      }
      break;
    }
    default:
      if (a.record_size) std::memcpy(p, &a.record, a.record_size);
  }
}

// Stops at the first list that cannot grow: outputs before it are already written, those after it
// are not. Catching both exceptions here keeps them out of the Python caller, which gets
// MemoryError instead.
bool write_back_all(const char *kinds, std::size_t count, Arg *a, CK_RV rv) {
  try {
    for (std::size_t i = 0; i < count; ++i)
      if (a[i + 1].target) write_back(kinds[i], a[i + 1], rv);
    return true;
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  PyErr_NoMemory();
  return false;
}

// An M argument given as None never made its `extra`, so it is skipped.
void write_back_parameters(const char *kinds, std::size_t count, Arg *a, CK_RV rv) {
  for (std::size_t i = 0; i < count; ++i)
    if (kinds[i] == 'M' && a[i + 1].extra) a[i + 1].extra->param.write_back(rv);
}

// Any code but CKR_OK counts as success here, with the objects left as they were. These arguments
// have no target, which is why write_back_all does not cover them and `given` is used.
bool write_back_records(const char *kinds, std::size_t count, Arg *a, CK_RV rv) {
  if (rv != CKR_OK) return true;
  for (std::size_t i = 0; i < count; ++i)
    if (kinds[i] == 'a' && !message_params::write_async_data(a[i + 1].given, a[i + 1].record.async)) return false;
  return true;
}

bool refresh_mechanism(CK_MECHANISM *mechanism, const char *function, int position, const char *declared) {
  return refresh(mechanism, *record_kind(types::CK_MECHANISM), function, position, declared);
}

// The three list types have fixed spellings; any other type gets the name from SWIG's registry.
const char *declared_name(swig_type_info *ty) {
  if (ty == types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t) return "std::vector< unsigned char > *";
  if (ty == types::std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t) return "std::vector< unsigned long > *";
  if (ty == types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t) return "std::vector< CK_ATTRIBUTE_SMART > *";
  return SWIG_TypePrettyName(ty);
}

PyObject *argument_error(PyObject *error, const char *function, int argnum, const char *declared) {
  PyErr_Format(error, "in method '%s', argument %d of type '%s'", function, argnum, declared);
  return 0;
}

PyObject *null_reference_error(const char *function, int argnum, const char *declared) {
  PyErr_Format(PyExc_ValueError, "invalid null reference in method '%s', argument %d of type '%s'", function, argnum,
               declared);
  return 0;
}

// Returns a borrowed object: no reference is added. The argument number in the message is fixed at
// 1, since the object checked is the special method's self.
SwigPyObject *lowlevel_object(PyObject *obj, swig_type_info *ty, const char *method) {
  SwigPyObject *sobj;
  const int code = object_of(obj, ty, &sobj);
  if (code == SWIG_OK) return sobj;
  /* Named as the class's own methods are: "<class>_<method>". */
  SwigPyClientData *data = static_cast<SwigPyClientData *>(ty->clientdata);
  const char *cls = data && data->pytype ? data->pytype->tp_name : 0;
  PyObject *name = data && data->klass ? PyObject_GetAttrString(data->klass, "__name__") : 0;
  // The proxy class's __name__ is preferred to the type's tp_name; if neither can be had, the
  // pending lookup error is cleared and "object" stands in.
  if (name && PyUnicode_Check(name)) cls = PyUnicode_AsUTF8(name);
  if (!cls) PyErr_Clear();
  char function[128];
  PyOS_snprintf(function, sizeof function, "%s_%s", cls ? cls : "object", method);
  // Released only after formatting, because `cls` may point into this string's own UTF-8 buffer.
  Py_XDECREF(name);
  argument_error(error_type(code), function, 1, declared_name(ty));
  return 0;
}

// The address is borrowed as well: the caller must keep `obj` alive while using it.
void *lowlevel_pointer(PyObject *obj, swig_type_info *ty, const char *method) {
  SwigPyObject *sobj = lowlevel_object(obj, ty, method);
  return sobj ? sobj->ptr : 0;
}

}  // namespace arguments
}  // namespace lowlevel
