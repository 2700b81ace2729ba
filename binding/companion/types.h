/* The SWIG types of the types table (the build's swig_types.def), found in _LowLevel's type
 * registry by find_types(): lowlevel::types::CK_MECHANISM and so on. */
#ifndef PKCS11_LOWLEVEL_COMPANION_TYPES_H
#define PKCS11_LOWLEVEL_COMPANION_TYPES_H

#include "swig_runtime.h"

namespace lowlevel {
namespace types {

#define LOWLEVEL_TYPE(NAME) extern swig_type_info *NAME;
#include "swig_types.def"
#undef LOWLEVEL_TYPE

/* Finds every type once; false (no error set) while one is not registered
 * (_LowLevel not imported). */
bool find_types();

/* find_types(), or false with ImportError. */
bool require_types();

}  // namespace types
}  // namespace lowlevel

#endif
