/* Byte strings that a CPKCS11Lib method only reads (const ByteInput &): read
 * where they lie where that is safe, else converted once
 * (lowlevel::ByteArgument, byte_argument.h). To Python they are byte lists
 * taken by value, and their messages say so. */

%fragment("LowLevel_ByteArgument", "header", fragment="LowLevel_SequenceAsPtr") %{
#include "byte_argument.h"
%}

/* ByteInput is never declared to SWIG: a declaration would add it to the
 * byte list's entry in the type registry, whose text is fixed. The check
 * below stands in for SWIG's own one for an unknown class, which would
 * register it as a type of its own. */
%typemap(in, noblock=1, fragment="LowLevel_ByteArgument") const ByteInput & (lowlevel::ByteArgument temp, int res = 0) {
  res = temp.convert($input);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "std::vector< unsigned char >", $symname, $argnum);
  }
  $1 = &temp.input;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1, fragment="LowLevel_SequenceAsPtr") const ByteInput & {
  $1 = SWIG_CheckState(swig::asptr($input, (std::vector<unsigned char> **)0));
}
/* The ByteArgument releases what it holds; SWIG's freearg for a byte list
 * would delete the argument itself. */
%typemap(freearg) const ByteInput & "";
/* What the declared types say (autodoc, read by the stub generator): the
 * type the messages name. */
%typemap(doc) const ByteInput & "$1_name: std::vector< unsigned char >";

/* The core's headers name their lists `vector<...>` (attribute.h): the byte
 * list's registry text lists that spelling too, with and without its
 * allocator. */
using namespace std;
%types(vector<unsigned char> *);
