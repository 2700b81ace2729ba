/* CK_MECHANISM and the mechanism parameter records.
 *
 * The records are the PKCS#11 structures of pkcs11_defs.h; SWIG sees them
 * here with CK_ULONG spelled `unsigned long` so that argument messages name
 * the C type. Nothing is copied into a record except the CTR counter block:
 * a pointer member addresses the storage of the ckbytelist, or the record,
 * it was set from.
 *
 * A record with pointer members keeps what they were set from alive, in the
 * record itself (lowlevel::Referenced), whether Python holds it through a
 * proxy or a bare pointer object. Before every call that passes a
 * mechanism, its pointer members are set again from those objects, so the
 * provider reads their current storage even after a list grew or an output
 * refilled it; an object deleted since, or a length member larger than what
 * its pointer member addresses, refuses the call (ValueError) before the
 * provider sees it. */

%{
#include "mechanism_records.h"
%}

/* Setters, getters and the kept object of a pointer member. The setter
 * stores only the object; the address follows from it. */
%define %referent_member(RECORD, TYPE, NAME, SLOT, MESSAGE)
%typemap(in, noblock=1) TYPE NAME (lowlevel::Referent referent) {
  if (!lowlevel::bytelist_referent($input, &referent)) {
    SWIG_exception_fail(SWIG_TypeError, MESSAGE);
  }
  $1 = 0;
}
%typemap(argout, noblock=1) TYPE NAME {
  lowlevel::keep_referent(arg1, *lowlevel::record_kind(SWIGTYPE_p_##RECORD), SLOT, referent$argnum);
  lowlevel::show_referent(swig_obj[0], "__swig_" #NAME, $input);
}
%typemap(out, noblock=1) TYPE NAME {
  $result = lowlevel::referent_view(arg1, *lowlevel::record_kind(SWIGTYPE_p_##RECORD), SLOT, $descriptor(TYPE));
  if (!$result) SWIG_fail;
}
%enddef

/* The three kinds of pointer member (pointer_members.def, generated from the
 * records table). */
%define %lowlevel_bytes_member(RECORD, NAME, SLOT)
%referent_member(RECORD, unsigned char *, NAME, SLOT,
                 "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%enddef
%define %lowlevel_void_member(RECORD, NAME, SLOT)
%referent_member(RECORD, void *, NAME, SLOT,
                 "void * members of CK_* mechanism params must be represented as ckbytelist type")
%enddef
/* The mechanism's parameter: None, a ckbytelist, or one of the parameter
 * records, tried in the table's order; each try matches only its exact
 * type. */
%define %lowlevel_parameter_member(RECORD, NAME, SLOT)
%typemap(in, noblock=1) void *NAME (lowlevel::Referent referent) {
  if (!lowlevel::bytelist_referent($input, &referent)) {
    bool taken = false;
    for (swig_type_info *const *kind : lowlevel::kParameterTypes)
      if ((taken = lowlevel::take_referent($input, *kind, &referent))) break;
    if (!taken) {
      SWIG_exception_fail(SWIG_TypeError, "unsupported CK_MECHANISM Parameter type.");
    }
  }
  $1 = 0;
}
%typemap(argout, noblock=1) void *NAME {
  lowlevel::keep_referent(arg1, *lowlevel::record_kind(SWIGTYPE_p_##RECORD), SLOT, referent$argnum);
  lowlevel::show_referent(swig_obj[0], "__swig_" #NAME, $input);
}
%typemap(out, noblock=1) void *NAME {
  $result = lowlevel::referent_view(arg1, *lowlevel::record_kind(SWIGTYPE_p_##RECORD), SLOT, $descriptor(void *));
  if (!$result) SWIG_fail;
}
%enddef

%define LOWLEVEL_POINTER_MEMBER(RECORD, SLOT, POINTER, LENGTH, SET_FROM)
%lowlevel_##SET_FROM##_member(RECORD, POINTER, SLOT)
%enddef
#define LOWLEVEL_PARAMETER_TYPE(RECORD)
%include "pointer_members.def"
#undef LOWLEVEL_POINTER_MEMBER
#undef LOWLEVEL_PARAMETER_TYPE

/* The CTR counter block is copied: exactly 16 bytes from a ckbytelist. Read
 * back, it is a view of the record's own 16 bytes. */
%typemap(in, noblock=1) unsigned char cb[16] (void *argp = 0) {
  if (!SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(std::vector<unsigned char> *), 0)) || !argp) {
    SWIG_exception_fail(SWIG_TypeError, "CK_BYTE arrays of CK_* mechanism params must be represented as ckbytelist type");
  }
  if (%reinterpret_cast(argp, std::vector<unsigned char> *)->size() != 16) {
    SWIG_exception_fail(SWIG_ValueError, "Expected a ckbytelist with 16 elements");
  }
  $1 = &(*%reinterpret_cast(argp, std::vector<unsigned char> *))[0];
}
%typemap(out, noblock=1) unsigned char cb[16] {
  $result = lowlevel::new_view($1, $descriptor(unsigned char *), swig_obj[0], arg1, lowlevel::kMember, 16);
}

/* Records with pointer members are allocated with room for what they keep. */
%define %referenced_record(RECORD, INIT)
%extend RECORD {
  RECORD() {
    RECORD *record = lowlevel::new_referenced<RECORD, lowlevel::member_count(#RECORD)>();
    INIT;
    return record;
  }
  ~RECORD() {
    lowlevel::delete_referenced<RECORD, lowlevel::member_count(#RECORD)>($self);
  }
}
%enddef

/* The records themselves, declared from the records table (generated
 * mechanism_records.i), in the order of the module's classes. */
%include "mechanism_records.i"
