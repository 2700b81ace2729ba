/* The raw-memory helpers cdata and memmove, which never reach past the
 * object their pointer names (extents.i says how far that is). */

%{
#include <cstddef>
%}

%header %{
namespace lowlevel {
/* Bytes of an object of type `ty` that raw access may read, or write
 * (extents.i). */
SWIGINTERN std::size_t object_extent(swig_type_info *ty, bool write);

/* The pointer argument of cdata and memmove, and how many bytes behind it
 * may be read (or written). */
SWIGINTERN int raw_pointer(PyObject *obj, void **ptr, std::size_t *extent, bool write) {
  *ptr = 0;
  *extent = 0;
  int res = SWIG_ConvertPtr(obj, ptr, 0, 0);
  if (!SWIG_IsOK(res) || !*ptr) return res;
  SwigPyObject *s = find_object(obj, 0);
  /* A box holds its object as an owning pointer object does. */
  const bool view = is_view(s) && !is_box(reinterpret_cast<View *>(s));
  *extent = view ? view_extent(reinterpret_cast<View *>(s), write) : object_extent(s->ty, write);
  return res;
}

SWIGINTERN void raw_overrun(const char *function, std::size_t asked, std::size_t extent, PyObject *obj) {
  SwigPyObject *s = find_object(obj, 0);
  if (!extent)
    PyErr_Format(PyExc_ValueError, "%s: a '%s' cannot be written as raw memory", function, SWIG_TypePrettyName(s->ty));
  else
    PyErr_Format(PyExc_ValueError, "%s: %zu bytes is more than the %zu bytes of this '%s'", function, asked, extent,
                 SWIG_TypePrettyName(s->ty));
}
}
%}

%typemap(in, noblock=1) void *ptr (int res = 0, std::size_t extent = 0, lowlevel::CallGuard guard) {
  res = lowlevel::raw_pointer($input, &$1, &extent, false);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
}
%typemap(check, noblock=1) void *ptr {
  if ($1 && arg2 > extent$argnum) {
    lowlevel::raw_overrun("cdata", arg2, extent$argnum, swig_obj[0]);
    SWIG_fail;
  }
}

%typemap(in, noblock=1) void *data (int res = 0, std::size_t extent = 0, lowlevel::CallGuard guard) {
  res = lowlevel::raw_pointer($input, &$1, &extent, true);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
}
/* A null destination would be written through; the text and its zero byte
 * must fit the object. */
%typemap(check, noblock=1) void *data {
  if (!$1) { %argument_nullref("$type", $symname, $argnum); }
  if (arg3 > extent$argnum) {
    lowlevel::raw_overrun("memmove", arg3, extent$argnum, swig_obj[0]);
    SWIG_fail;
  }
}

/* The source: a str (its UTF-8 bytes and a zero byte), or a pointer object of
 * `char *`. None would be read as a null pointer. SWIG's own version also
 * never frees the copy it makes of a str. cdata.i gives memmove's source the
 * typemap of (char *STRING, size_t SIZE), so that is where it goes. */
%typemap(in, noblock=1) (char *STRING, size_t SIZE) (int res = 0, char *buf = 0, size_t size = 0, int alloc = 0) {
  if ($input == Py_None) {
    %argument_fail(SWIG_TypeError, "$1_type", $symname, $argnum);
  }
  res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$1_type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
  $2 = %numeric_cast(size, $2_ltype);
}
%typemap(freearg, noblock=1, match="in") (const void *indata, size_t inlen) {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%include "cdata.i"
%typemap(in) void *ptr;
%typemap(check) void *ptr;
%typemap(in) void *data;
%typemap(check) void *data;
