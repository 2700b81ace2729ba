/* SwigPyIterator, the lists' iterator type. SWIG's stock iterators are raw
 * iterators into a vector's storage, which dangle once the vector
 * reallocates or shrinks; here they are (list, position) pairs checked
 * against the list on every use (list_iterator.h), so they survive
 * reallocation and stop at the current end. In-place steps return the
 * iterator itself instead of a second owner of it, and no step leaks or
 * overflows. */

%{
#include <cstdint>
#include <memory>
#include <stdexcept>
%}

/* SWIG lets the distance of two unrelated iterators escape as a C++
 * exception from `it - other`; here it is a TypeError, as for any other
 * operand `-` cannot take. */
%exception swig::SwigPyIterator::operator - (const SwigPyIterator &x) const {
  try { $action }
  catch (const std::invalid_argument &) {
    PyErr_SetString(PyExc_TypeError, "unsupported operand for -: an iterator of another list");
    SWIG_fail;
  }
}
/* SWIG raises a caught std::invalid_argument as an owned copy in a pointer
 * object, but the type has no destructor registered, so every such error
 * leaked its copy. The pointer object now refers to one copy per function,
 * overwritten by the next error: the exception Python sees is the same. */
%typemap(throws, noblock=1) std::invalid_argument {
  {
    static std::invalid_argument last_error("");
    last_error = $1;
    PyObject *error = lowlevel::new_view(&last_error, $&descriptor, 0, 0, lowlevel::kStatic, sizeof(last_error));
    if (error) SWIG_Python_Raise(error, "$type", $&descriptor);
    SWIG_fail;
  }
}

/* Iterator steps. SWIG's incr, decr and advance return the iterator as a
 * second pointer object that does not own it, and its += and -= hand the
 * iterator's ownership to their result: dropping either left a pointer to
 * freed memory, and a failed step leaked the iterator with its list. Here
 * all five return the iterator's own Python object. A step of -2**63 cannot
 * be negated and is past either end anyway; a failed + or - frees its copy. */
%typemap(out, noblock=1) swig::SwigPyIterator *incr, swig::SwigPyIterator *decr, swig::SwigPyIterator *advance,
                         swig::SwigPyIterator & {
  $result = swig_obj[0];
  Py_INCREF($result);
}
%fragment("LowLevel_Steps", "header", fragment="SwigPyIterator_T") {
namespace lowlevel {
SWIGINTERN void step(swig::SwigPyIterator &it, ptrdiff_t n) {
  if (n == PTRDIFF_MIN) throw swig::stop_iteration();
  if (n > 0) it.incr(static_cast<size_t>(n));
  else it.decr(static_cast<size_t>(-n));
}
SWIGINTERN swig::SwigPyIterator *stepped_copy(const swig::SwigPyIterator &it, ptrdiff_t n) {
  std::unique_ptr<swig::SwigPyIterator> copy(it.copy());
  step(*copy, n);
  return copy.release();
}
}
}
%define %lowlevel_step(METHOD, ACTION)
%exception swig::SwigPyIterator::METHOD {
  try { ACTION; }
  catch (swig::stop_iteration &) { SWIG_SetErrorObj(PyExc_StopIteration, SWIG_Py_Void()); SWIG_fail; }
}
%enddef
%lowlevel_step(advance, lowlevel::step(*arg1, arg2); result = arg1)
%lowlevel_step(operator += (ptrdiff_t n), lowlevel::step(*arg1, arg2); result = arg1)
%lowlevel_step(operator -= (ptrdiff_t n), lowlevel::step(*arg1, arg2 == PTRDIFF_MIN ? PTRDIFF_MIN : -arg2); result = arg1)
%lowlevel_step(operator + (ptrdiff_t n) const, result = lowlevel::stepped_copy(*arg1, arg2))
%lowlevel_step(operator - (ptrdiff_t n) const, result = lowlevel::stepped_copy(*arg1, arg2 == PTRDIFF_MIN ? PTRDIFF_MIN : -arg2))
/* SWIG's binary operators answer any failure with NotImplemented, and its
 * dispatch of the overloaded `it - x` (a step, or the distance to another
 * iterator) does so with the argument-count error still set, which Python
 * reports as SystemError. Here both raise: StopIteration past either end,
 * TypeError (the argument or overload message) for an operand they cannot
 * take. */
%feature("python:maybecall", "0") swig::SwigPyIterator::operator-;
%feature("python:maybecall", "0") swig::SwigPyIterator::operator+;
%include "pycontainer.swg"
%fragment("LowLevel_Steps");

/* SWIG's iterator support for sequences, with SWIG's raw iterators replaced
 * by lowlevel::ListIterator (below). Redefined before std_vector.i so that
 * the vector template picks it up; the typemaps also take over the
 * by-value/const-reference conversions of the vector's own slice methods
 * so that their messages spell the type as the rest of the module does. */
#undef %swig_sequence_iterator_with_making_function
%define %swig_sequence_iterator_with_making_function(Make_output_iterator, Sequence...)
  class iterator;
  class reverse_iterator;

  %typemap(out, noblock=1, fragment="LowLevel_ListIterator") iterator, reverse_iterator {
    $result = SWIG_NewPointerObj(lowlevel::make_list_iterator(arg1, %static_cast($1, const $type &), swig_obj[0]),
                                 swig::SwigPyIterator::descriptor(), SWIG_POINTER_OWN);
  }

  /* An iterator argument must be one of this list's, at a position the list
   * still has; it then becomes a fresh iterator into the current storage. */
  %typemap(in, noblock=1, fragment="LowLevel_ListIterator")
    iterator (swig::SwigPyIterator *iter = 0, int res),
    reverse_iterator (swig::SwigPyIterator *iter = 0, int res) {
    res = SWIG_ConvertPtr($input, %as_voidptrptr(&iter), swig::SwigPyIterator::descriptor(), 0);
    if (!SWIG_IsOK(res) || !iter || !lowlevel::list_iterator_argument(iter, arg1, $1)) {
      %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
    }
  }

  %typecheck(%checkcode(ITERATOR), noblock=1, fragment="LowLevel_ListIterator") iterator, reverse_iterator {
    swig::SwigPyIterator *iter = 0;
    int res = SWIG_ConvertPtr($input, %as_voidptrptr(&iter), swig::SwigPyIterator::descriptor(), 0);
    $1 = (SWIG_IsOK(res) && iter && dynamic_cast<lowlevel::ListIteratorOf<$type > *>(iter));
  }

  /* The slice methods declare their sequence with the allocator spelled
   * out; their messages name the type as every other method does. */
  %typemap(in, noblock=1) const std::vector< _Tp, _Alloc > &v (int res = SWIG_OLDOBJ) {
    {
      $*1_ltype *ptr = 0;
      res = swig::asptr($input, &ptr);
      if (!SWIG_IsOK(res) || !ptr) {
        PyErr_Format(SWIG_Python_ErrorType(SWIG_IsOK(res) ? SWIG_ValueError : SWIG_ArgError(res)),
                     "%sin method '%s', argument %d of type 'std::vector< %s > const &'",
                     SWIG_IsOK(res) ? "invalid null reference " : "", "$symname", $argnum,
                     swig::type_name< $*1_ltype::value_type >());
        SWIG_fail;
      }
      $1 = ptr;
    }
  }
  %typemap(freearg, noblock=1) const std::vector< _Tp, _Alloc > &v {
    if (SWIG_IsNewObj(res$argnum)) delete $1;
  }

  %fragment("SwigPySequence_Cont");

  %newobject iterator(PyObject **PYTHON_SELF);
  %extend {
    swig::SwigPyIterator *iterator(PyObject **PYTHON_SELF) {
      return lowlevel::make_list_iterator(self, self->begin(), *PYTHON_SELF);
    }
  %pythoncode %{def __iter__(self):
    return self.iterator()%}
  }
%enddef

/* The iterator and the helpers behind the typemaps above. */
%fragment("LowLevel_ListIterator", "header", fragment="SwigPyIterator_T") %{
#include "list_iterator.h"
%}
