/* The _LowLevel module: includes one interface file per concern. The order
 * of the includes is the order of the classes in the module's function table
 * (objects.i, first, holds the conversion rules every later file relies on):
 * cdata/memmove, SwigPyIterator and the lists, handle holders, information
 * records, mechanisms and their parameters, CK_MECHANISM_INFO, CPKCS11Lib,
 * CK_ATTRIBUTE_SMART, then the constants. The files without classes of their
 * own sit before the first that needs them. */
%module(package="pkcs11_lowlevel") LowLevel

%include "objects.i"
%include "raw_memory.i"
%include "conventions.i"
%include "registration.i"
%include "slices.i"
%include "iterators.i"
%include "sequence_input.i"
%include "lists.i"
%include "handles.i"
%include "records.i"
%include "mechanisms.i"
%include "mechanism_info.i"
%include "byte_input.i"
%include "library.i"
%include "attribute.i"
%include "constants.i"
%include "extents.i"
%include "repr.i"
%include "speedups.i"
