/* CPKCS11Lib: the provider-access class and its flat functions. What is
 * added to SWIG's own conversions: the slot of C_WaitForSlotEvent goes in and
 * out (the code and the slot come back as a list), the byte strings a method
 * only reads are taken as byte_input.i says, and a failed allocation inside a
 * method becomes MemoryError instead of an exception escaping into the
 * interpreter. */

%{
#include "pkcs11lib.h"
%}

%include <typemaps.i>

%nonnull_object(CPKCS11Lib *ref)

/* A pointer object or handle holder passes its storage and comes back as a
 * pointer object; None passes a null pointer and comes back as None; an int
 * goes through a temporary and comes back as an int. */
%apply unsigned long *INOUT { unsigned long *pSlot };
/* A pointer object given for the slot comes back as a view of the storage
 * it names, keeping that storage's owner alive. */
%typemap(argout, noblock=1) unsigned long *pSlot {
  if (SWIG_IsTmpObj(res$argnum)) {
    %append_output(SWIG_From_unsigned_SS_long(*$1));
  } else {
    %append_output(lowlevel::new_view($1, $descriptor(unsigned long *), $input, $1, lowlevel::kMember, sizeof(unsigned long)));
  }
}

/* Every call that passes a mechanism first points its pointer members at
 * the current storage of what they were set from, or is refused before the
 * provider sees it (mechanisms.i). After all conversions: Python code run by
 * a later argument's conversion may have changed those objects. */
%typemap(check, noblock=1) CK_MECHANISM *pMechanism {
  if ($1 && !lowlevel::refresh($1, *lowlevel::record_kind($descriptor), "$symname", $argnum, "$type")) SWIG_fail;
}

/* The lists a call writes into (byte, CK_ULONG and attribute lists taken by
 * reference) are the list objects themselves, by the rule the companion
 * applies too (argument_rules.h: output_list): None is a null reference, any
 * other object is refused as a pointer conversion refuses it. */
%typemap(in, noblock=1) std::vector< unsigned char > & (void *argp = 0, int res = 0),
                        std::vector< unsigned long > & (void *argp = 0, int res = 0),
                        std::vector< CK_ATTRIBUTE_SMART > & (void *argp = 0, int res = 0) {
  res = LowLevel_OutputList($input, $descriptor, &argp);
  if (res == SWIG_NullReferenceError) {
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

%exception {
  try {
    $action
  }
  %lowlevel_memory_errors
}

/* The header names its lists `vector<...>`; see attribute.h. */
using namespace std;
%include "pkcs11lib.h"

%exception;
%clear unsigned long *pSlot;
%clear CK_MECHANISM *pMechanism;
%clear std::vector< unsigned char > &, std::vector< unsigned long > &, std::vector< CK_ATTRIBUTE_SMART > &;
