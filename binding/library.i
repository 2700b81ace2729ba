/* CPKCS11Lib: the provider-access class and its flat functions. */

%{
#include "pkcs11lib.h"
%}

%nonnull_object(CPKCS11Lib *ref)

%include "pkcs11lib.h"
