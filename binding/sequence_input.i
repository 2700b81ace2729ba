/* Python sequences given where a list is wanted: converted once, with every
 * item there before SWIG reads it, and bytes-like objects in one copy
 * (sequence_input.h). */

%fragment("LowLevel_SequenceAsPtr", "header", fragment="StdVectorTraits") %{
#include "sequence_input.h"
%}
