/* The list types ckulonglist, ckbytelist and ckattrlist (SWIG's std::vector
 * wrapping) and their iterator SwigPyIterator.
 *
 * SWIG's stock vector wrapping hands Python raw pointers and raw iterators
 * into a vector's storage, which dangle once the vector reallocates or
 * shrinks. This file keeps the wrapping and its messages but closes those
 * holes:
 *  - iterators are (list, position) pairs checked against the list on every
 *    use, so they survive reallocation and stop at the current end;
 *  - an element of a ckattrlist comes back as a view (lifetimes.h), checked
 *    against its list's current storage each time it is converted;
 *  - front, back and pop_back of an empty list, erase past the end and
 *    counts no vector can hold raise instead of touching memory;
 *  - in-place steps return the iterator itself instead of a second owner of
 *    it, and no step leaks or overflows;
 *  - slices clamp any bounds as Python does.
 * Byte lists that are only read take bytes, bytearray and byte memoryviews
 * in one copy instead of one element at a time, and a CPKCS11Lib method reads
 * them in place. */

%{
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>
#include "attribute.h"
#include "byte_input.h"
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

%fragment("LowLevel_ListIterator", "header", fragment="SwigPyIterator_T") {
namespace lowlevel {

/* The vector behind a list object; null when `list` is not one of type Vec
 * or was destroyed by delete_X. */
template <class Vec>
Vec *list_vector(PyObject *list) {
  void *p = 0;
  if (!list || !SWIG_IsOK(SWIG_ConvertPtr(list, &p, swig::type_info<Vec>(), 0))) return 0;
  return static_cast<Vec *>(p);
}

/* Positions count from begin() for forward iterators, from rbegin() for
 * reverse ones. */
template <class Vec>
std::size_t position_of(Vec &v, const typename Vec::iterator &it) { return it - v.begin(); }
template <class Vec>
std::size_t position_of(Vec &v, const typename Vec::reverse_iterator &it) { return it - v.rbegin(); }
template <class Vec>
void at_position(Vec &v, std::size_t pos, typename Vec::iterator &it) { it = v.begin() + pos; }
template <class Vec>
void at_position(Vec &v, std::size_t pos, typename Vec::reverse_iterator &it) { it = v.rbegin() + pos; }

/* What an iterator argument's type check can test without the list. */
template <class It>
class ListIteratorOf : public swig::SwigPyIterator {
protected:
  ListIteratorOf(PyObject *list) : swig::SwigPyIterator(list) {}
};

/* An iterator over a list that holds the list and a position instead of a
 * pointer into the list's storage: every access looks the list up again and
 * checks the position against its current length. Positions run from 0 to
 * the length (the end); a step outside that range, or reading at the end,
 * raises StopIteration and leaves the iterator where it was. */
template <class Vec, class It>
class ListIterator : public ListIteratorOf<It> {
public:
  typedef typename Vec::value_type value_type;

  ListIterator(PyObject *list, std::size_t pos) : ListIteratorOf<It>(list), list_(list), pos_(pos) {}

  Vec *vector() const { return list_vector<Vec>(list_); }
  std::size_t position() const { return pos_; }

  PyObject *value() const {
    Vec *v = vector();
    if (!v || pos_ >= v->size()) throw swig::stop_iteration();
    It it;
    at_position(*v, pos_, it);
    return swig::from(static_cast<const value_type &>(*it));
  }

  swig::SwigPyIterator *incr(size_t n = 1) {
    Vec *v = vector();
    if (!v || pos_ > v->size() || n > v->size() - pos_) throw swig::stop_iteration();
    pos_ += n;
    return this;
  }

  swig::SwigPyIterator *decr(size_t n = 1) {
    Vec *v = vector();
    if (!v || n > pos_ || pos_ - n > v->size()) throw swig::stop_iteration();
    pos_ -= n;
    return this;
  }

  ptrdiff_t distance(const swig::SwigPyIterator &x) const {
    return static_cast<ptrdiff_t>(same_list(x).pos_) - static_cast<ptrdiff_t>(pos_);
  }

  /* Python's == and != reach this without an exception handler, so it
   * answers false for an iterator of another list instead of throwing. */
  bool equal(const swig::SwigPyIterator &x) const {
    const ListIterator *other = dynamic_cast<const ListIterator *>(&x);
    return other && other->vector() == vector() && other->pos_ == pos_;
  }

  swig::SwigPyIterator *copy() const { return new ListIterator(*this); }

private:
  const ListIterator &same_list(const swig::SwigPyIterator &x) const {
    const ListIterator *other = dynamic_cast<const ListIterator *>(&x);
    if (!other || !vector() || other->vector() != vector()) throw std::invalid_argument("bad iterator type");
    return *other;
  }

  swig::SwigPtr_PyObject list_;
  std::size_t pos_;
};

template <class Vec, class It>
swig::SwigPyIterator *make_list_iterator(Vec *v, const It &it, PyObject *list) {
  return new ListIterator<Vec, It>(list, position_of(*v, it));
}

template <class Vec, class It>
bool list_iterator_argument(swig::SwigPyIterator *iter, Vec *v, It &out) {
  ListIterator<Vec, It> *li = dynamic_cast<ListIterator<Vec, It> *>(iter);
  if (!li || !v || li->vector() != v || li->position() > v->size()) return false;
  at_position(*v, li->position(), out);
  return true;
}

}
}

/* Python sequences that are only read. SWIG's element-wise path takes the
 * length first and trusts it: a sequence whose len() fails (a released
 * memoryview) makes it read items until the process crashes. Here such an
 * argument is first turned into a list or tuple (lists and tuples as they
 * are), so the length and every item are there before SWIG reads them; a
 * failure refuses the argument with its usual message.
 * Byte lists also take bytes, bytearray and one-dimensional, C-contiguous
 * memoryviews of unsigned bytes in one copy (none for a CPKCS11Lib method's
 * input, ByteArgument); every other object takes the element-wise path with
 * its own messages. */
%fragment("LowLevel_SequenceAsPtr", "header", fragment="StdVectorTraits") {
namespace lowlevel {
  /* SWIG's own conversion of a list or tuple, without its leak: the new
   * vector is released when an item fails to convert. */
  template <class Seq>
  int new_sequence(PyObject *items, Seq **vec) {
    Seq *seq = 0;
    try {
      swig::SwigPySequence_Cont<typename Seq::value_type> swigpyseq(items);
      seq = new Seq();
      swig::assign(swigpyseq, seq);
    } catch (const std::exception &e) {
      delete seq;
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
      return SWIG_ERROR;
    }
    *vec = seq;
    return SWIG_NEWOBJ;
  }

  /* True, with the buffer held in `view`, for bytes, bytearray and
   * one-dimensional, C-contiguous memoryviews of unsigned bytes; false, with
   * nothing held and no error set, for any other object. */
  inline bool byte_buffer(PyObject *obj, Py_buffer *view) {
    if (!PyBytes_Check(obj) && !PyByteArray_Check(obj) && !PyMemoryView_Check(obj)) return false;
    if (PyObject_GetBuffer(obj, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    if (view->ndim == 1 && view->itemsize == 1 && (!view->format || std::strcmp(view->format, "B") == 0)) return true;
    PyBuffer_Release(view);
    return false;
  }

  template <class Seq>
  int sequence_asptr(PyObject *obj, Seq **vec) {
    if (obj == Py_None || lowlevel::swig_this(obj) || !PySequence_Check(obj))
      return swig::traits_asptr_stdseq<Seq>::asptr(obj, vec);
    /* The length first: a released memoryview has none, yet iterates as
     * empty. */
    if (PyObject_Length(obj) < 0) {
      PyErr_Clear();
      return SWIG_ERROR;
    }
    PyObject *items = PySequence_Fast(obj, "");
    if (!items) {
      Py_XDECREF(items);
      PyErr_Clear();
      return SWIG_ERROR;
    }
    int res = vec ? new_sequence(items, vec) : swig::traits_asptr_stdseq<Seq>::asptr(items, vec);
    Py_DECREF(items);
    return res;
  }
}
namespace swig {
  template <>
  struct traits_asptr<std::vector<unsigned long> > {
    static int asptr(PyObject *obj, std::vector<unsigned long> **vec) {
      return lowlevel::sequence_asptr(obj, vec);
    }
  };

  template <>
  struct traits_asptr<std::vector<CK_ATTRIBUTE_SMART> > {
    static int asptr(PyObject *obj, std::vector<CK_ATTRIBUTE_SMART> **vec) {
      return lowlevel::sequence_asptr(obj, vec);
    }
  };

  template <>
  struct traits_asptr<std::vector<unsigned char> > {
    typedef std::vector<unsigned char> sequence;
    static int asptr(PyObject *obj, sequence **vec) {
      Py_buffer view;
      if (lowlevel::byte_buffer(obj, &view)) {
        int res = SWIG_OK;
        if (vec) {
          try {
            const unsigned char *data = static_cast<const unsigned char *>(view.buf);
            *vec = new sequence(data, data + view.len);
            res = SWIG_NEWOBJ;
          } catch (const std::bad_alloc &) {
            res = SWIG_MemoryError;
          }
        }
        PyBuffer_Release(&view);
        return res;
      }
      return lowlevel::sequence_asptr(obj, vec);
    }
  };
}

namespace lowlevel {
  /* A byte argument that a CPKCS11Lib method only reads (const ByteInput &),
   * converted under the same rules as a by-value byte list but without the
   * copies: bytes, bytearray and byte memoryviews are read where they lie,
   * through their buffer, held until the wrapper returns (the interpreter
   * lock is held throughout, and a held buffer cannot be resized); any other
   * sequence becomes a vector of this object's own. A ckbytelist is copied
   * once: the same list may be the call's output, which the provider-sized
   * methods resize before the provider reads the input. */
  class ByteArgument {
  public:
    ByteArgument() : held_(false) {}
    ~ByteArgument() {
      if (held_) PyBuffer_Release(&view_);
    }

    /* SWIG_OK, or the code to raise the argument's message with. */
    int convert(PyObject *obj) {
      if (byte_buffer(obj, &view_)) {
        held_ = true;
        input = ByteInput(static_cast<const unsigned char *>(view_.buf), static_cast<std::size_t>(view_.len));
        return SWIG_OK;
      }
      std::vector<unsigned char> *ptr = 0;
      int res = swig::asptr(obj, &ptr);
      if (!SWIG_IsOK(res) || !ptr) return ptr ? res : SWIG_TypeError;
      try {
        if (SWIG_IsNewObj(res)) owned_.swap(*ptr);
        else owned_ = *ptr;
      } catch (const std::bad_alloc &) {
        res = SWIG_MemoryError;
      }
      if (SWIG_IsNewObj(res)) delete ptr;
      if (!SWIG_IsOK(res)) return res;
      input = ByteInput(owned_);
      return SWIG_OK;
    }

    ByteInput input;

  private:
    ByteArgument(const ByteArgument &);
    ByteArgument &operator=(const ByteArgument &);

    Py_buffer view_;
    bool held_;
    std::vector<unsigned char> owned_;
  };
}
}

%fragment("LowLevel_ListIterator");
%include "std_vector.i"

/* A count no vector can hold, and memory that cannot be had, are a
 * MemoryError instead of a C++ exception that would end the process; an
 * invalid slice raises the exception its bounds left. */
%define %lowlevel_memory_checked
{
  try { $action }
  catch (const std::length_error &) { PyErr_NoMemory(); SWIG_fail; }
  catch (const std::bad_alloc &) { PyErr_NoMemory(); SWIG_fail; }
  catch (const lowlevel::python_error &) { SWIG_fail; }
}
%enddef

%define %lowlevel_not_empty(MESSAGE)
{
  if (arg1->empty()) { PyErr_SetString(PyExc_IndexError, MESSAGE); SWIG_fail; }
  $action
}
%enddef

/* Checks the list operations need on top of SWIG's. */
%define %lowlevel_list(NAME, T)
%exception std::vector< T >::vector %lowlevel_memory_checked
%exception std::vector< T >::resize %lowlevel_memory_checked
%exception std::vector< T >::reserve %lowlevel_memory_checked
%exception std::vector< T >::assign %lowlevel_memory_checked
%exception std::vector< T >::insert %lowlevel_memory_checked
%exception std::vector< T >::push_back %lowlevel_memory_checked
%exception std::vector< T >::append %lowlevel_memory_checked
%exception std::vector< T >::__getitem__ %lowlevel_memory_checked
%exception std::vector< T >::__setitem__ %lowlevel_memory_checked
%exception std::vector< T >::__delitem__ %lowlevel_memory_checked
%exception std::vector< T >::__getslice__ %lowlevel_memory_checked
%exception std::vector< T >::__setslice__ %lowlevel_memory_checked
%exception std::vector< T >::front %lowlevel_not_empty("index out of range")
%exception std::vector< T >::back %lowlevel_not_empty("index out of range")
%exception std::vector< T >::pop_back %lowlevel_not_empty("pop from empty container")
/* The end is a valid position, but not one that can be erased. */
%exception std::vector< T >::erase(iterator pos) {
  if (arg2 == arg1->end()) { PyErr_SetString(PyExc_IndexError, "index out of range"); SWIG_fail; }
  $action
}
%exception std::vector< T >::erase(iterator first, iterator last) {
  if (arg3 < arg2) { PyErr_SetString(PyExc_IndexError, "index out of range"); SWIG_fail; }
  $action
}
/* Allocators hold nothing: the list hands out a view of one that lives as
 * long as the module, instead of a new owned copy with no destructor known
 * for it (which leaked). */
%typemap(out, noblock=1) std::vector< T >::allocator_type get_allocator {
  {
    static const std::vector< T >::allocator_type allocator;
    $result = lowlevel::new_view(const_cast<std::vector< T >::allocator_type *>(&allocator),
                                 $descriptor(std::vector< T >::allocator_type *), swig_obj[0], arg1, lowlevel::kStatic, 1);
  }
}
%template(NAME) std::vector< T >;
%clear std::vector< T >::allocator_type get_allocator;
%enddef

/* A new list made from a Python sequence takes the vector converted for the
 * call instead of copying it once more. */
%exception std::vector< unsigned char >::vector(vector const &) {
  try {
    if (SWIG_IsNewObj(res1)) {
      result = new std::vector< unsigned char >(std::move(*arg1));
    } else {
      $action
    }
  }
  catch (const std::length_error &) { PyErr_NoMemory(); SWIG_fail; }
  catch (const std::bad_alloc &) { PyErr_NoMemory(); SWIG_fail; }
}

%fragment("LowLevel_SequenceAsPtr");

%lowlevel_list(ckulonglist, unsigned long)
%lowlevel_list(ckbytelist, unsigned char)

class CK_ATTRIBUTE_SMART;
/* An element by index, front or back is a view of the element inside the
 * list (lifetimes.h). SWIG's back reference in __swig_container stays: it is
 * how a proxy has always shown its list. */
%typemap(out, noblock=1) const CK_ATTRIBUTE_SMART & {
  $result = lowlevel::new_view(SWIG_as_voidptr($1), $descriptor(CK_ATTRIBUTE_SMART *), swig_obj[0], arg1,
                               lowlevel::kElement);
}
%lowlevel_list(ckattrlist, CK_ATTRIBUTE_SMART)
%clear const CK_ATTRIBUTE_SMART &;
