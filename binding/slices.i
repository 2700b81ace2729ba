/* Slices of the lists: bounds clamped as Python clamps them, whatever
 * integers they are. */

%{
#include <stdexcept>
%}

%header %{
namespace swig {
/* SWIG 4.1's bounds for a slice with a positive step leave the start unset
 * when it lies past the end, so lst[10:20] of a six-element list is the
 * whole list (and del removes everything). This overload, an exact match
 * for the vector methods' difference_type, is chosen over SWIG's template
 * and clamps that start to the end as Python does. */
SWIGINTERN void slice_adjust(ptrdiff_t i, ptrdiff_t j, Py_ssize_t step, size_t size, ptrdiff_t &ii, ptrdiff_t &jj,
                             bool insert = false) {
  (void)insert;
  const ptrdiff_t length = (ptrdiff_t)size;
  if (step == 0) {
    throw std::invalid_argument("slice step cannot be zero");
  } else if (step > 0) {
    ii = i < 0 ? 0 : (i < length ? i : length);
    jj = j < 0 ? 0 : (j < length ? j : length);
    if (jj < ii) jj = ii;
  } else {
    ii = i < -1 ? -1 : (i < length ? i : length - 1);
    jj = j < -1 ? -1 : (j < length ? j : length - 1);
    if (ii < jj) ii = jj;
  }
}
}

/* Slice bounds come from PySlice_Unpack and PySlice_AdjustIndices, which
 * clamp any integer as Python does; SWIG's PySlice_GetIndices fails on
 * bounds beyond Py_ssize_t, and SWIG then read unset bounds. An invalid
 * slice (step 0, bounds that are not integers) leaves its exception set and
 * throws python_error, which the list methods turn back into that exception. */
namespace lowlevel {
struct python_error {};
SWIGINTERN int slice_indices(PyObject *slice, Py_ssize_t length, Py_ssize_t *start, Py_ssize_t *stop,
                             Py_ssize_t *step) {
  if (PySlice_Unpack(slice, start, stop, step) < 0) throw python_error();
  PySlice_AdjustIndices(length, start, stop, *step);
  return 0;
}
}
#define PySlice_GetIndices(slice, length, start, stop, step) \
  lowlevel::slice_indices((PyObject *)(slice), length, start, stop, step)
%}
