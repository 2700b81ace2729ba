/* CK_ATTRIBUTE_SMART: the attribute value container and its flat functions.
 * The conversions at the boundary are SWIG's own for these declared types;
 * what is added here: a negative Reserve length is refused before the core
 * sees it, and a failed allocation inside a method becomes MemoryError
 * instead of an exception escaping into the interpreter. */

%{
#include "attribute.h"
%}

/* Reserve's length is a size: a negative one is refused like any other
 * integer out of range, with the argument's message. */
%typemap(check, noblock=1) long length {
  if ($1 < 0) {
    %argument_fail(SWIG_OverflowError, "$type", $symname, $argnum);
  }
}

%exception {
  try {
    $action
  }
  %lowlevel_memory_errors
}

/* The header names its lists `vector<...>`; see there. The lists' own file
 * includes std_vector.i first, so this include adds nothing then; it only lets
 * SWIG resolve vector to std::vector in a build without them. */
%include <std_vector.i>
using namespace std;
%include "attribute.h"

%exception;
%typemap(check) long length;
