/* The _LowLevel module: includes one interface file per concern. The order
 * of the includes is the order of the classes in the module's function table. */
%module(package="pkcs11_lowlevel") LowLevel

%include "conventions.i"
%include "library.i"
%include "constants.i"
