/* Handle holders: CK_SESSION_HANDLE and CK_OBJECT_HANDLE as one-value boxes
 * over a CK_ULONG, through which every CPKCS11Lib method takes and returns
 * handles (a plain int is not a handle).
 *
 * In C++ both names stay the CK_ULONG typedefs of pkcs11_defs.h; SWIG sees
 * each as a class of its own, so the two are distinct Python types, neither
 * accepted for the other, and both accepted where `unsigned long *` is. */

%{
#include "pkcs11_defs.h"
%}

/* A box over one unsigned long, SWIG's pointer-class facility with its
 * operations declared before the constructor and destructor (the module
 * lists a class's methods first). NAME must be a C++ typedef of CK_ULONG.
 * `%types` lets `unsigned long *` accept a NAME object as it is, so a box can
 * be passed wherever an `unsigned long *` parameter is declared; the reverse
 * conversion does not exist. CK_EXTRACT_PARAMS is built the same way. */
/* frompointer gives a view of the storage its pointer names (SWIG looks its
 * result typemap up under the flat function's name). */
%typemap(out, noblock=1) CK_SESSION_HANDLE *CK_SESSION_HANDLE_frompointer,
                         CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_frompointer,
                         CK_EXTRACT_PARAMS *CK_EXTRACT_PARAMS_frompointer {
  $result = lowlevel::new_view($1, $1_descriptor, swig_obj[0], arg1, lowlevel::kMember, sizeof(unsigned long));
}

%define %ulong_box(NAME)
%typemap(out, noblock=1) unsigned long *cast {
  $result = lowlevel::new_view($1, $descriptor(unsigned long *), swig_obj[0], arg1, lowlevel::kMember, sizeof(unsigned long));
}
/* Taken by value as the plain unsigned long it is, without SWIG's heap
 * wrapper for classes it cannot default-construct. */
%feature("novaluewrapper") NAME;
typedef struct {
} NAME;

%extend NAME {
  void assign(unsigned long value) {
    *$self = value;
  }
  unsigned long value() {
    return *$self;
  }
  /* A view of this box's storage: it keeps the box alive. */
  unsigned long *cast() {
    return $self;
  }
  /* A view of the pointer's storage (no copy), keeping alive what the
   * pointer addresses. */
  static NAME *frompointer(unsigned long *t) {
    return (NAME *)t;
  }
  NAME() {
    return new unsigned long();
  }
  ~NAME() {
    delete $self;
  }
}

%types(NAME = unsigned long);
%enddef

%ulong_box(CK_SESSION_HANDLE)
%ulong_box(CK_OBJECT_HANDLE)
