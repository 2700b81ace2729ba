/* PKCS#11 3.x interfaces and loading with a parameter string, on both
 * library classes (the plain class keeps the interpreter lock, the
 * concurrent class releases it around the provider's calls):
 *  - C_GetInterfaceList(interfaces), C_GetInterface(pInterfaceName, pVersion,
 *    interface, flags): rows of the functions table with an added method
 *    (added_functions.h), whose arguments of the kinds N (a name or None),
 *    V (a version (major, minor) or None), Q (a list refilled with
 *    interfaces) and q (a CK_INTERFACE written) are converted here;
 *  - UseInterface(pInterfaceName, pVersion, flags), InterfaceInUse() and
 *    LoadWithReserved(path, reserved), installed by install_interfaces;
 *  - CK_INTERFACE: an interface as the provider described it (its name,
 *    its function list's version, its flags), read-only to Python, filled
 *    by the methods; made empty.
 *
 * Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_COMPANION_INTERFACES_H
#define PKCS11_LOWLEVEL_COMPANION_INTERFACES_H

#include <Python.h>

#include "arguments.h"
#include "provider_call.h"

namespace lowlevel {
namespace interfaces {

/* Whether `kind` is one of the argument kinds converted here. */
inline bool takes(char kind) { return kind == 'N' || kind == 'V' || kind == 'Q' || kind == 'q'; }

/* Converts argument `position` (the library object is 1) of `function`
 * (CPKCS11Lib_<name>, for the messages); false with an exception set. */
bool convert(const char *function, int position, char kind, PyObject *obj, arguments::Arg &a);

/* The CK_INTERFACE type, added to `module`; 0, or -1 with an exception. */
int init(PyObject *module);

/* install_interfaces(plain, concurrent): UseInterface, InterfaceInUse and
 * LoadWithReserved on both library classes. */
PyObject *install(PyObject *, PyObject *args);

}  // namespace interfaces

namespace added {

CK_RV invoke_C_GetInterfaceList(const CPKCS11Lib &lib, LockMode mode, arguments::Arg *a);
CK_RV invoke_C_GetInterface(const CPKCS11Lib &lib, LockMode mode, arguments::Arg *a);

}  // namespace added
}  // namespace lowlevel

#endif
