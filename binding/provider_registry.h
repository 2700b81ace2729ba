/* One provider registry per process (core/provider_state.h), although
 * _LowLevel and _speedups each link a copy of the core: the first module
 * to start publishes its copy's registry in a capsule beside SWIG's type
 * registry (in the runtime module that SWIG's modules in a process share),
 * and every later one uses that registry instead of its own. Called once
 * by each module's initialisation, before anything can load a library. */
#ifndef PKCS11_LOWLEVEL_PROVIDER_REGISTRY_H
#define PKCS11_LOWLEVEL_PROVIDER_REGISTRY_H

#include <Python.h>

#include "provider_state.h"

namespace lowlevel {

#define LOWLEVEL_REGISTRY_ATTRIBUTE "pkcs11_lowlevel_provider_registry"
#define LOWLEVEL_REGISTRY_CAPSULE "swig_runtime_data" SWIG_RUNTIME_VERSION "." LOWLEVEL_REGISTRY_ATTRIBUTE

/* 0, or -1 with an exception set. */
inline int share_provider_registry() {
  PyObject *runtime = PyImport_ImportModule("swig_runtime_data" SWIG_RUNTIME_VERSION);
  if (!runtime) return -1;
  PyObject *found = PyObject_GetAttrString(runtime, LOWLEVEL_REGISTRY_ATTRIBUTE);
  int rc = 0;
  if (found) {
    void *shared = PyCapsule_GetPointer(found, LOWLEVEL_REGISTRY_CAPSULE);
    if (shared) ProviderRegistry::Use(static_cast<ProviderRegistry *>(shared));
    else rc = -1;
    Py_DECREF(found);
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    /* Never freed: the registry outlives the interpreter. */
    PyObject *capsule = PyCapsule_New(&ProviderRegistry::Process(), LOWLEVEL_REGISTRY_CAPSULE, 0);
    rc = capsule ? PyObject_SetAttrString(runtime, LOWLEVEL_REGISTRY_ATTRIBUTE, capsule) : -1;
    Py_XDECREF(capsule);
  } else {
    rc = -1;
  }
  Py_DECREF(runtime);
  return rc;
}

#undef LOWLEVEL_REGISTRY_ATTRIBUTE
#undef LOWLEVEL_REGISTRY_CAPSULE

}  // namespace lowlevel

#endif
