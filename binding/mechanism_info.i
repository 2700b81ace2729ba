/* CK_MECHANISM_INFO: the information record that C_GetMechanismInfo fills,
 * read-only from Python and zero-filled when created. Like the records of
 * records.i, the declaration only tells SWIG which members Python sees; the
 * wrapped type is the structure of pkcs11_defs.h. */

%{
#include "pkcs11_defs.h"
%}

%immutable;

typedef struct CK_MECHANISM_INFO {
  unsigned long ulMinKeySize;
  unsigned long ulMaxKeySize;
  unsigned long flags;
} CK_MECHANISM_INFO;

%mutable;
