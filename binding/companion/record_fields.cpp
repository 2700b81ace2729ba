/* The number members of the information records, read without the
 * generated getter (python_types.h). */
#include <cstddef>
#include <cstring>
#include <new>

#include "python_types.h"
#include "arguments.h"
#include "lifetimes.h"
#include "types.h"

namespace {

using lowlevel::arguments::ByteVector;
using lowlevel::arguments::ULongVector;
using lowlevel::arguments::AttrVector;

/* --- number members of the information records ----------------------------- */

/* The CK_ULONG members of the records the information functions fill, read
 * straight from the record; any object the generated getter would refuse
 * (or report on) goes to that getter, and writes and the class's own view
 * of the member go to the generated property. The rows are the build's
 * record_fields.def, from the tables. */
struct RecordField {
  const char *record;
  const char *name;
  std::size_t offset;
  swig_type_info **type;
};

#define LOWLEVEL_FIELD(R, F) {#R, #F, offsetof(R, F), &lowlevel::types::R},
const RecordField record_fields[] = {
#include "record_fields.def"
};
#undef LOWLEVEL_FIELD

struct Field {
  PyObject_HEAD
  PyObject *property;  /* the generated property */
  const RecordField *field;
};

PyObject *field_get(PyObject *self, PyObject *obj, PyObject *type) {
  Field *f = (Field *)self;
  if (obj && obj != Py_None) {
    if (SwigPyObject *s = lowlevel::arguments::live_object(obj, *f->field->type))
      return PyLong_FromUnsignedLong(*reinterpret_cast<const CK_ULONG *>(static_cast<char *>(s->ptr) + f->field->offset));
  }
  /* On the class, the property itself. */
  return Py_TYPE(f->property)->tp_descr_get(f->property, obj, type);
}

int field_set(PyObject *self, PyObject *obj, PyObject *value) {
  Field *f = (Field *)self;
  return Py_TYPE(f->property)->tp_descr_set(f->property, obj, value);
}

void field_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  Py_XDECREF(((Field *)self)->property);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef field_members[] = {
  {"__wrapped__", T_OBJECT, offsetof(Field, property), READONLY, 0},
  {0, 0, 0, 0, 0},
};

PyType_Slot field_slots[] = {
  {Py_tp_dealloc, (void *)field_dealloc},
  {Py_tp_descr_get, (void *)field_get},
  {Py_tp_descr_set, (void *)field_set},
  {Py_tp_members, field_members},
  {0, 0},
};

PyType_Spec field_spec = {
  "pkcs11_lowlevel._speedups.record_field", sizeof(Field), 0,
  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, field_slots,
};

PyTypeObject *field_type;

}  // namespace

namespace lowlevel {
namespace companion {

/* install_fields(cls): the number members of the information record class
 * `cls` (CK_INFO, CK_SLOT_INFO, CK_TOKEN_INFO, CK_SESSION_INFO,
 * CK_MECHANISM_INFO), each in front of the generated property it stands
 * for; a member whose property is not there as generated is left alone. */
PyObject *install_fields(PyObject *, PyObject *arg) {
  if (!PyType_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "install_fields() takes a class");
    return 0;
  }
  if (!lowlevel::types::require_types()) return 0;
  PyTypeObject *cls = (PyTypeObject *)arg;
  for (const RecordField &field : record_fields) {
    if (strcmp(cls->tp_name, field.record) != 0) continue;
    PyObject *property = PyDict_GetItemString(cls->tp_dict, field.name);
    if (!property || Py_TYPE(property) != &PyProperty_Type) continue;
    Field *f = PyObject_New(Field, field_type);
    if (!f) return 0;
    Py_INCREF(property);
    f->property = property;
    f->field = &field;
    int rc = PyObject_SetAttrString(arg, field.name, (PyObject *)f);
    Py_DECREF(f);
    if (rc) return 0;
  }
  Py_RETURN_NONE;
}

int init_record_fields() {
  field_type = (PyTypeObject *)PyType_FromSpec(&field_spec);
  return field_type ? 0 : -1;
}

}  // namespace companion
}  // namespace lowlevel
