/* The list types ckulonglist, ckbytelist and ckattrlist: SWIG's std::vector
 * wrapping with its messages, on top of the iterators (iterators.i), slices
 * (slices.i) and input conversion (sequence_input.i) of this module. What is
 * added here: front, back and pop_back of an empty list, erase past the end
 * and counts no vector can hold raise instead of touching memory, and an
 * element of a ckattrlist comes back as a view (lifetimes.h), checked against
 * its list's current storage each time it is converted. */

%{
#include <stdexcept>
#include <vector>
#include "attribute.h"
%}

%fragment("LowLevel_ListIterator");
%include "std_vector.i"

/* Memory errors as everywhere (conventions.i); an invalid slice raises the
 * exception its bounds left (slices.i). */
%define %lowlevel_memory_checked
{
  try { $action }
  %lowlevel_memory_errors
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
  %lowlevel_memory_errors
}

/* The lists' input conversion (sequence_input.i), in place before the first
 * list is instantiated. */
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
