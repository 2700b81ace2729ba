/* The companion's SWIG types (types.h). */
#include "types.h"

namespace lowlevel {
namespace types {

#define LOWLEVEL_TYPE(NAME) swig_type_info *NAME = 0;
#include "swig_types.def"
#undef LOWLEVEL_TYPE

bool find_types() {
  if (CPKCS11Lib) return true;
  bool found = true;
#define LOWLEVEL_TYPE(NAME) found = (NAME = SWIG_MangledTypeQuery("_p_" #NAME)) && found;
#include "swig_types.def"
#undef LOWLEVEL_TYPE
  /* All or none: CPKCS11Lib, set only when all are found, says which. */
  if (!found) CPKCS11Lib = 0;
  return found;
}

bool require_types() {
  if (find_types()) return true;
  PyErr_SetString(PyExc_ImportError, "the library types are not registered: import _LowLevel first");
  return false;
}

}  // namespace types
}  // namespace lowlevel
