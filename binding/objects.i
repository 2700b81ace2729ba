/* Pointer objects and their lifetimes (lifetimes.h): the conversion every
 * wrapper uses, the object argument of a method, results that point into
 * another object, and where a proxy keeps its `this`.
 *
 * Included first: every later conversion, SWIG's container code included,
 * goes through LowLevel_ConvertPtrAndOwn, and every unsigned integer through
 * the rule of argument_rules.h. */

%header %{
#include <cstring>
#include "argument_rules.h"
#include "lifetimes.h"

/* SWIG's pointer conversion with the module's rules on top: a proxy's `this`
 * is read from its dictionary only, an object destroyed by delete_X is
 * refused (TypeError), a view whose memory moved or went away is refused
 * (ValueError), and a running call holds what it converted. */
SWIGINTERN int LowLevel_ConvertPtrAndOwn(PyObject *obj, void **ptr, swig_type_info *ty, int flags, int *own) {
  if (obj == Py_None) return SWIG_Python_ConvertPtrAndOwn(obj, ptr, ty, flags, own);
  SwigPyObject *s;
  int res = lowlevel::object_of(obj, ty, &s);
  if (res != SWIG_OK) return res;
  if (s->ty == ty && (flags & SWIG_POINTER_RELEASE) != SWIG_POINTER_RELEASE) {
    /* The exact type, as almost every argument is: what SWIG's conversion
     * does for it, without looking for `this` again. */
    if (ptr) *ptr = s->ptr;
    if (own) *own = s->own;
    if (flags & SWIG_POINTER_DISOWN) s->own = 0;
    if (flags & SWIG_POINTER_CLEAR) s->ptr = 0;
    res = SWIG_OK;
  } else {
    res = SWIG_Python_ConvertPtrAndOwn(reinterpret_cast<PyObject *>(s), ptr, ty, flags, own);
  }
  if (SWIG_IsOK(res)) lowlevel::CallGuard::note(s);
  return res;
}

/* The list an output argument names (argument_rules.h: output_list), held
 * for the call as every conversion holds its object. One out-of-line copy
 * for every list argument: the guard's bookkeeping stays inlined in the
 * conversion above, on every other argument's path. */
#if defined(__GNUC__)
__attribute__((noinline))
#endif
SWIGINTERN int LowLevel_OutputList(PyObject *obj, swig_type_info *ty, void **ptr) {
  SwigPyObject *s;
  const int res = lowlevel::output_list(obj, ty, &s);
  if (res == SWIG_OK) {
    *ptr = s->ptr;
    lowlevel::CallGuard::note(s);
  }
  return res;
}
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) LowLevel_ConvertPtrAndOwn(obj, pptr, type, flags, 0)
#undef SWIG_ConvertPtrAndOwn
#define SWIG_ConvertPtrAndOwn(obj, pptr, type, flags, own) LowLevel_ConvertPtrAndOwn(obj, pptr, type, flags, own)
/* Results that are proxies are made by new_shadow() (lifetimes.h). */
#undef SWIG_NewPointerObj
#define SWIG_NewPointerObj(ptr, type, flags) lowlevel::new_pointer_obj(ptr, type, flags)
#undef SWIG_InternalNewPointerObj
#define SWIG_InternalNewPointerObj(ptr, type, flags) lowlevel::new_pointer_obj(ptr, type, flags)
/* SWIG's container code looks for a proxy's `this` itself; it does so by the
 * same rule. */
#define SWIG_Python_GetSwigThis(obj) lowlevel::swig_this(obj)

namespace lowlevel {
/* SWIG names every destructor delete_X. */
constexpr bool is_destructor(const char *name) {
  return name[0] == 'd' && name[1] == 'e' && name[2] == 'l' && name[3] == 'e' && name[4] == 't' && name[5] == 'e' &&
         name[6] == '_';
}
}
%}

%init %{
  if (lowlevel::init_view_type() < 0) return NULL;
%}

/* Unsigned integers, in every typemap and list item: SWIG's conversions of
 * `unsigned long` and `unsigned char` are the module's own rule
 * (argument_rules.h), the one the companion applies. Emitted here, right
 * after SWIG's own definitions, so that every later use takes the rule. */
%fragment("LowLevel_ULongArgument", "header", fragment=SWIG_AsVal_frag(unsigned long)) %{
#define SWIG_AsVal_unsigned_SS_long(obj, val) lowlevel::ulong_arg(obj, val)
%}
%fragment("LowLevel_ByteValueArgument", "header", fragment=SWIG_AsVal_frag(unsigned char),
          fragment="LowLevel_ULongArgument") %{
#define SWIG_AsVal_unsigned_SS_char(obj, val) lowlevel::byte_arg(obj, val)
%}
%fragment("LowLevel_ULongArgument");
%fragment("LowLevel_ByteValueArgument");

/* The object of a method (and the object delete_X destroys). None is refused
 * with the argument's message instead of reaching the core as a null
 * pointer; delete_X accepts None and frees nothing for it, for an object
 * already destroyed and for a view, and refuses to free an object a running
 * call uses. The guard holds every object the wrapper converts until it
 * returns. */
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0, lowlevel::CallGuard guard) {
  if (lowlevel::is_destructor("$symname") && (($disown) & SWIG_POINTER_DISOWN)) {
    switch (lowlevel::release_for_delete($input, $descriptor, &argp)) {
      case lowlevel::kWrongType:
        %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
      case lowlevel::kInUse:
        PyErr_SetString(PyExc_RuntimeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$type"
                        "': the object is in use by a running call");
        SWIG_fail;
      default:
        break;
    }
  } else {
    res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
    if (!SWIG_IsOK(res) || !argp) {
      %argument_fail(SWIG_IsOK(res) ? SWIG_TypeError : res, "$type", $symname, $argnum);
    }
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

/* Every proxy class keeps its `this` in a slot instead of the instance
 * dictionary: an instance is made and read without a dictionary (one is
 * still made if a caller sets another attribute), and swig_this() reads the
 * slot through the class's member descriptor. */
%define %lowlevel_this_slot(TYPE)
%extend TYPE {
%pythoncode %{
    __slots__ = ("this", "__dict__", "__weakref__")
%}
}
%enddef
/* Every class the types table gives a slot. */
%include "this_slots.i"
