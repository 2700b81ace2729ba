/* Conventions every wrapper shares: return codes, text in and out, the
 * object argument of a method, and the proxy-instance initialiser. */

%{
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
%}

/* The catch clauses of every wrapper that can allocate: a count no vector
 * can hold, and memory that cannot be had, are a MemoryError instead of a
 * C++ exception that would end the process; a nested template whose inner
 * values nothing keeps is a ValueError before any provider sees it. */
%define %lowlevel_memory_errors
  catch (const UnkeptTemplateError &e) { PyErr_SetString(PyExc_ValueError, e.what()); SWIG_fail; }
  catch (const std::bad_alloc &) { PyErr_NoMemory(); SWIG_fail; }
  catch (const std::length_error &) { PyErr_NoMemory(); SWIG_fail; }
%enddef

/* A CK_RV goes to Python as a signed integer of CK_ULONG's width, so codes
 * with the top bit set (vendor-defined ones) arrive negative. */
typedef unsigned long CK_RV;
%typemap(out) CK_RV "$result = PyLong_FromLong((long)$1);";

/* Object arguments that must name a live object (the object of a method is
 * one: objects.i): None is refused with the argument's message instead of
 * reaching the core as a null pointer. */
%define %nonnull_object(TYPE)
%typemap(in, noblock=1) TYPE (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res) || !argp) {
    %argument_fail(SWIG_IsOK(res) ? SWIG_TypeError : res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%enddef

/* Text arguments: a str as UTF-8, a pointer object of `char *`, or None (a
 * null pointer). A str holding a NUL is refused, as Python's own APIs refuse
 * it: the core would read only the text before it (another library path,
 * another label) than the caller named. */
%typemap(in, noblock=1) const char * (int res = 0, char *buf = 0, size_t size = 0, int alloc = 0, const char *text = 0) {
  /* A str by the rule the companion applies (argument_rules.h: str_text),
   * read where it lies; a pointer object or None as SWIG takes them. */
  res = lowlevel::str_text($input, &text);
  if (res == SWIG_ValueError) {
    PyErr_SetString(PyExc_ValueError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$type"
                    "': embedded null character");
    SWIG_fail;
  }
  if (res == SWIG_ERROR) {
    res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
  } else {
    buf = const_cast<char *>(text);
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = buf;
}
%typemap(freearg, noblock=1, match="in") const char * {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}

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
  SwigPyObject *sthis = lowlevel::swig_this(obj[0]);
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
