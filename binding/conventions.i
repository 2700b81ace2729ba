/* Conventions every wrapper shares: return codes, text in and out, the
 * object argument of a method, and the proxy-instance initialiser. */

%{
#include <string>
%}

/* A CK_RV goes to Python as a signed integer of CK_ULONG's width, so codes
 * with the top bit set (vendor-defined ones) arrive negative. */
typedef unsigned long CK_RV;
%typemap(out) CK_RV "$result = PyLong_FromLong((long)$1);";

/* The object of a method, and the other object arguments that must name a
 * live object: None is refused with the argument's message instead of
 * reaching the core as a null pointer. Destructors (SWIG_POINTER_DISOWN)
 * still accept None and destroy nothing. */
%define %nonnull_object(TYPE)
%typemap(in, noblock=1) TYPE (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | %convertptr_flags);
  if (!SWIG_IsOK(res) || (!argp && !(($disown) & SWIG_POINTER_DISOWN))) {
    %argument_fail(SWIG_IsOK(res) ? SWIG_TypeError : res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%enddef
%nonnull_object(SWIGTYPE *self)

/* Text results are decoded from UTF-8 and bytes that do not decode are
 * dropped, never raised. */
%typemap(out) std::string {
  $result = PyUnicode_Decode($1.data(), (Py_ssize_t)$1.size(), "utf-8", "ignore");
}

/* Proxy-instance initialiser: the stock one dereferences the NULL that a
 * failed append returns. This one reports the failure as TypeError
 * "Attempt to append a non SwigPyObject". */
%header %{
SWIGINTERN PyObject *LowLevel_InitShadowInstance(PyObject *args) {
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, obj)) return NULL;
  SwigPyObject *sthis = SWIG_Python_GetSwigThis(obj[0]);
  if (sthis) {
    PyObject *appended = SwigPyObject_append((PyObject *)sthis, obj[1]);
    if (!appended) return NULL;
    Py_DECREF(appended);
  } else if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) {
    return NULL;
  }
  return SWIG_Py_Void();
}
#define SWIG_Python_InitShadowInstance LowLevel_InitShadowInstance
%}
