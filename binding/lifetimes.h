/* Lifetimes of the objects Python holds: which pointer object a conversion
 * uses, views that point into memory another object owns, destruction that
 * frees only what was owned, and the objects a running call has converted.
 *
 * Included by the SWIG wrapper after SWIG's Python runtime (SwigPyObject,
 * swig_type_info, SWIG_This()); everything here runs with the interpreter
 * lock held.
 *
 * The rules:
 *  - a pointer object's address is cleared when delete_X destroys its object,
 *    so every later use is refused instead of reaching freed memory;
 *  - a pointer object that addresses memory another object owns (an element
 *    of a ckattrlist, a member of a record, a holder seen through cast() or
 *    frompointer(), the bytes a mechanism parameter points at) is a View: it
 *    keeps that owner alive, is checked against it at every conversion, never
 *    owns, and delete_X frees nothing through it;
 *  - a box is a View that holds its object inside itself (handles,
 *    attributes and lists made in numbers): it behaves as a pointer object
 *    that owns its object, and delete_X destroys that object in place;
 *  - the objects converted for a running call are held until it returns, and
 *    delete_X refuses to free one of them under the call (Python code can run
 *    while later arguments are converted);
 *  - an owned object whose registered class names a __swig_destroy__ other
 *    than delete_X is handed to that function (guarded_destroy), and
 *    delete_X frees whatever the function raised on or left owned. */
#ifndef PKCS11_LOWLEVEL_LIFETIMES_H
#define PKCS11_LOWLEVEL_LIFETIMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <structmember.h>

#include "attribute.h"
#include "cpython_private.h"
#include "native_state.h"

namespace lowlevel {

/* The type of views and boxes, which _LowLevel makes (init_view_type). */
inline PyTypeObject *&view_type() { return native::view_type; }

/* SWIG's pointer type as _LowLevel made it, recorded by _LowLevel when it
 * initialises (init_view_type). */
inline PyTypeObject *&lowlevel_pointer_type() { return native::pointer_type; }

/* A SWIG pointer object, made by _LowLevel's runtime whichever module asks
 * (SWIG_Python_NewPointerObj without a module state). */
inline PyObject *make_pointer_obj(void *ptr, swig_type_info *type, int flags) {
  return native::new_pointer_obj(ptr, type, flags);
}

/* Whether `obj`'s type is SWIG's pointer type by the name SWIG checks (a
 * pointer object of another SWIG module). */
inline bool named_pointer(PyObject *obj) { return std::strcmp(Py_TYPE(obj)->tp_name, "SwigPyObject") == 0; }

/* "this", interned: the key a proxy's dictionary holds is the interned
 * string, so a lookup with it matches on identity instead of comparing
 * characters. */
inline PyObject *this_name() {
  static PyObject *name = 0;
  if (!name) name = PyUnicode_InternFromString("this");
  return name ? name : SWIG_This();
}

/* `this` in a proxy's dictionary. Without the error state saved and restored
 * around the lookup when none is pending (what PyDict_GetItem does on every
 * call); an error raised by the lookup itself is dropped, as PyDict_GetItem
 * drops it. */
inline PyObject *this_of(PyObject *dict) {
  if (PyErr_Occurred()) return PyDict_GetItem(dict, this_name());
  PyObject *found = PyDict_GetItemWithError(dict, this_name());
  if (!found && PyErr_Occurred()) PyErr_Clear();
  return found;
}

/* Where the `this` slot that `type` declares (the proxy classes do) lies in
 * an instance, or -1. Found in the type's attribute cache: no Python code
 * runs, and an error already pending is kept. A member descriptor of some
 * other class put on `type` by hand is not taken (its offset would not
 * match the instance's layout). */
inline Py_ssize_t find_this_slot(PyTypeObject *type) {
  PyObject *type_, *value, *traceback;
  bool pending = PyErr_Occurred() != 0;
  if (pending) PyErr_Fetch(&type_, &value, &traceback);
  PyObject *descr = cpython::type_lookup(type, this_name());
  if (pending) PyErr_Restore(type_, value, traceback);
  if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
  PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
  if (member->type != T_OBJECT_EX || !PyType_IsSubtype(type, PyDescr_TYPE(descr))) return -1;
  return member->offset;
}

/* find_this_slot(), remembered per type for as long as the type's version
 * tag stays: CPython gives a type a new tag whenever it or a base changes
 * (and 0, no tag, meanwhile; a tag is never reused), so a remembered answer
 * is the lookup's answer. A few types take turns in most calls (the
 * library, a session, a record): a small two-way table by address. */
inline Py_ssize_t this_slot(PyTypeObject *type) {
  struct Entry {
    PyTypeObject *type;
    unsigned int tag;
    Py_ssize_t offset;
  };
  static Entry remembered[64];
  const std::uint64_t spread = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type)) * 0x9E3779B97F4A7C15ull;
  const std::size_t set = static_cast<std::size_t>(spread >> 59) * 2;
  const unsigned int tag = type->tp_version_tag;
  for (std::size_t way = set; way < set + 2; ++way)
    if (tag && remembered[way].type == type && remembered[way].tag == tag) return remembered[way].offset;
  Py_ssize_t offset = find_this_slot(type);
  /* The lookup gives the type a tag when it had none (0: none). The way
   * not holding a live answer of another type is taken, else the second. */
  if (type->tp_version_tag) {
    Entry &first = remembered[set];
    Entry &e = !first.type || first.type == type || !first.tag ? first : remembered[set + 1];
    e = {type, type->tp_version_tag, offset};
  }
  return offset;
}

/* The pointer object behind `obj`: `obj` itself, or the `this` of a proxy
 * instance read from its slot or else its dictionary. Never through
 * getattr, which could run Python code and hand back a temporary; a `this`
 * chain of proxies ends after a few steps instead of recursing without end.
 * SWIG's pointer type and the view type are recognised by identity first;
 * an object with a dictionary is never a pointer object (whatever its
 * type's name), so SWIG's check by name is left for objects without one
 * (the pointer objects as the companion module sees them). */
inline SwigPyObject *swig_this(PyObject *obj) {
  for (int depth = 0; obj && depth < 8; ++depth) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == lowlevel_pointer_type() || type == view_type()) return reinterpret_cast<SwigPyObject *>(obj);
    const Py_ssize_t slot = this_slot(type);
    if (slot >= 0) {
      obj = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + slot);
      continue;
    }
    PyObject **dict = cpython::dict_pointer(obj);
    if (!dict) return named_pointer(obj) ? reinterpret_cast<SwigPyObject *>(obj) : 0;
    if (!*dict) return 0;
    obj = this_of(*dict);
  }
  return 0;
}

/* The pointer object of `obj`'s chain that a conversion to `ty` uses: the
 * first of that type or of a type that converts to it (any, for null). */
inline SwigPyObject *find_object(PyObject *obj, swig_type_info *ty) {
  for (SwigPyObject *s = swig_this(obj); s; s = reinterpret_cast<SwigPyObject *>(s->next)) {
    if (!ty || s->ty == ty || SWIG_TypeCheck(s->ty->name, ty)) return s;
  }
  return 0;
}

/* A proxy instance of the class `data` stands for, holding `swig_this`:
 * what SWIG_Python_NewShadowInstance does for a class, without the
 * PyType_Modified() it calls on the class for every instance. That call
 * empties the class's attribute cache, so every later method lookup on the
 * class (and on the instance's own `this`) walked the MRO again. A class
 * that keeps `this` in a slot and whose instances object.__new__ makes gets
 * its instance allocated as PyType_GenericNew does (the dictionary made when
 * first used) and the slot filled directly, as its setter would. */
inline PyObject *new_shadow(SwigPyClientData *data, PyObject *swig_this) {
  if (data->newraw || !PyType_Check(data->newargs)) return SWIG_Python_NewShadowInstance(data, swig_this);
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(data->newargs);
  if (cls->tp_new == PyBaseObject_Type.tp_new && !(cls->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
    const Py_ssize_t slot = this_slot(cls);
    if (slot >= 0) {
      PyObject *instance = cls->tp_alloc(cls, 0);
      if (!instance) return 0;
      Py_INCREF(swig_this);
      *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(instance) + slot) = swig_this;
      return instance;
    }
  }
  PyObject *no_args = PyTuple_New(0);
  if (!no_args) return 0;
  PyObject *instance = cls->tp_new(cls, no_args, 0);
  Py_DECREF(no_args);
  if (instance && PyObject_SetAttr(instance, this_name(), swig_this) < 0) Py_CLEAR(instance);
  return instance;
}

/* SWIG_NewPointerObj, with the proxy made by new_shadow(). */
inline PyObject *new_pointer_obj(void *ptr, swig_type_info *type, int flags) {
  SwigPyClientData *data = ptr && type ? static_cast<SwigPyClientData *>(type->clientdata) : 0;
  if (!data || data->pytype || (flags & SWIG_POINTER_NOSHADOW)) return make_pointer_obj(ptr, type, flags);
  PyObject *pointer = make_pointer_obj(ptr, type, flags | SWIG_POINTER_NOSHADOW);
  if (!pointer) return 0;
  PyObject *instance = new_shadow(data, pointer);
  Py_DECREF(pointer);
  return instance;
}

/* What a view points into. */
enum ViewKind {
  kMember,   /* a fixed place inside the owner (a record member, a holder's value) */
  kElement,  /* an element of a ckattrlist, wherever it lies now */
  kStorage,  /* the element storage of a ckbytelist */
  kStatic,   /* memory that lives as long as the module */
  /* Boxes: the object inside the view itself (new_box and the like). */
  kBox,            /* a handle's value */
  kAttributeBox,   /* a CK_ATTRIBUTE_SMART */
  kByteListBox,    /* a ckbytelist's vector */
  kULongListBox,   /* a ckulonglist's vector */
  kAttrListBox     /* a ckattrlist's vector */
};

/* A pointer object that does not own its memory: SWIG's pointer object with
 * the owner appended; or a box, with its object inside. Its type copies the
 * behaviour of SWIG's (which cannot be subclassed) and keeps its name, which
 * is what SWIG checks. */
struct View {
  SwigPyObject base;
  PyObject *owner;        /* the owner's pointer object, never itself a view but a box; null for a box */
  PyObject *given;        /* the owner as the getter was given it (a proxy, say), kept alive as it is */
  std::ptrdiff_t offset;  /* kMember: where the view lies inside the owner */
  std::size_t size;       /* kMember, kStatic, kBox: bytes the view covers */
  int kind;
  union {                 /* a box's memory */
    unsigned long value;
    alignas(CK_ATTRIBUTE_SMART) unsigned char attribute[sizeof(CK_ATTRIBUTE_SMART)];
    alignas(std::vector<CK_ATTRIBUTE_SMART>) unsigned char list[sizeof(std::vector<CK_ATTRIBUTE_SMART>)];
  } held;
};

static_assert(sizeof(std::vector<unsigned char>) == sizeof(std::vector<CK_ATTRIBUTE_SMART>) &&
                  sizeof(std::vector<unsigned long>) == sizeof(std::vector<CK_ATTRIBUTE_SMART>) &&
                  alignof(std::vector<unsigned char>) <= alignof(std::vector<CK_ATTRIBUTE_SMART>) &&
                  alignof(std::vector<unsigned long>) <= alignof(std::vector<CK_ATTRIBUTE_SMART>),
              "a box's memory holds any of the lists");

/* Whether a view is a box: a pointer object that holds its object itself
 * and behaves as one that owns it. */
inline bool is_box(const View *v) { return v->kind >= kBox; }

/* Destroys what a box holds, in place (its memory goes with the box). */
inline void destroy_boxed(View *v) {
  typedef std::vector<unsigned char> Bytes;
  typedef std::vector<unsigned long> ULongs;
  typedef std::vector<CK_ATTRIBUTE_SMART> Attrs;
  void *p = v->base.ptr;
  switch (v->kind) {
    case kAttributeBox: static_cast<CK_ATTRIBUTE_SMART *>(p)->~CK_ATTRIBUTE_SMART(); break;
    case kByteListBox: static_cast<Bytes *>(p)->~Bytes(); break;
    case kULongListBox: static_cast<ULongs *>(p)->~ULongs(); break;
    case kAttrListBox: static_cast<Attrs *>(p)->~Attrs(); break;
    default: break;
  }
}

/* By identity: both modules share the one view type. */
inline bool is_view(const SwigPyObject *s) { return Py_TYPE(s) == view_type(); }

/* Whether a view still addresses live memory of its owner. */
inline bool view_valid(const View *v) {
  const SwigPyObject *owner = reinterpret_cast<const SwigPyObject *>(v->owner);
  switch (v->kind) {
    case kMember:
      return owner->ptr && static_cast<char *>(owner->ptr) + v->offset == v->base.ptr;
    case kElement: {
      const std::vector<CK_ATTRIBUTE_SMART> *list = static_cast<const std::vector<CK_ATTRIBUTE_SMART> *>(owner->ptr);
      if (!list || list->empty()) return false;
      std::uintptr_t first = reinterpret_cast<std::uintptr_t>(list->data());
      std::uintptr_t at = reinterpret_cast<std::uintptr_t>(v->base.ptr);
      return at >= first && (at - first) % sizeof(CK_ATTRIBUTE_SMART) == 0 &&
             (at - first) / sizeof(CK_ATTRIBUTE_SMART) < list->size();
    }
    case kStorage: {
      const std::vector<unsigned char> *list = static_cast<const std::vector<unsigned char> *>(owner->ptr);
      return list && !list->empty() && list->data() == v->base.ptr;
    }
    default:
      return true;
  }
}

/* Whether a pointer object addresses live memory: the one check every
 * conversion makes, in the module and in the companion module alike. */
enum Liveness {
  kLive,       /* usable */
  kDestroyed,  /* delete_X destroyed it: TypeError, as for any wrong argument */
  kStale       /* a view whose memory moved or went away: ValueError */
};

inline Liveness liveness(const SwigPyObject *s) {
  if (!s->ptr) return kDestroyed;
  if (is_view(s) && !view_valid(reinterpret_cast<const View *>(s))) return kStale;
  return kLive;
}

/* What `s` addresses now, or null once destroyed or, for a view, moved. */
inline void *live_pointer(const SwigPyObject *s) { return s && liveness(s) == kLive ? s->ptr : 0; }

/* Bytes behind a live view that raw memory access may read, and write (of
 * an attribute element only its type, the first member: the value behind it
 * holds pointers of its own). */
inline std::size_t view_extent(const View *v, bool write) {
  switch (v->kind) {
    case kElement:
      return write ? sizeof(CK_ATTRIBUTE_TYPE) : sizeof(CK_ATTRIBUTE_SMART);
    case kStorage:
      return static_cast<const std::vector<unsigned char> *>(reinterpret_cast<const SwigPyObject *>(v->owner)->ptr)
          ->size();
    default:
      return v->size;
  }
}

/* A view's pointer object cannot be made to own: a `thisown = True` on it
 * would otherwise free memory its owner still uses. A box (new_box) keeps
 * the flag it is given, as an owning pointer object does, though its value
 * goes with it either way. */
inline PyObject *view_own(PyObject *self, PyObject *args) {
  PyObject *value = 0;
  if (!PyArg_UnpackTuple(args, "own", 0, 1, &value)) return 0;
  const int wanted = value ? PyObject_IsTrue(value) : 0;
  if (wanted < 0) return 0;
  SwigPyObject *s = reinterpret_cast<SwigPyObject *>(self);
  if (!is_box(reinterpret_cast<View *>(self))) Py_RETURN_FALSE;
  PyObject *was = PyBool_FromLong(s->own != 0);
  if (value) s->own = wanted ? SWIG_POINTER_OWN : 0;
  return was;
}

inline PyObject *view_acquire(PyObject *self, PyObject *) {
  if (is_box(reinterpret_cast<View *>(self))) reinterpret_cast<SwigPyObject *>(self)->own = SWIG_POINTER_OWN;
  Py_RETURN_NONE;
}

inline void hand_over_boxed(View *v);

inline void view_dealloc(PyObject *obj) {
  View *v = reinterpret_cast<View *>(obj);
  PyTypeObject *type = Py_TYPE(obj);
  if (is_box(v) && v->base.ptr) {
    if (v->base.own == SWIG_POINTER_OWN) hand_over_boxed(v);
    destroy_boxed(v);
  }
  Py_XDECREF(v->owner);
  Py_XDECREF(v->given);
  Py_XDECREF(v->base.next);
  PyObject_Free(obj);
  Py_DECREF(type);
}

/* Made once, when the module initialises: SWIG's representation,
 * comparison, conversion to int and methods, with ownership refused. The
 * module's pointer type is recorded beside it for the companion. */
inline PyObject *module_new_pointer_obj(void *ptr, swig_type_info *type, int flags) {
  return SWIG_Python_NewPointerObj(0, ptr, type, flags);
}

inline int init_view_type() {
  lowlevel_pointer_type() = SwigPyObject_type();
  native::new_pointer_obj = module_new_pointer_obj;
  if (view_type()) return 0;
  PyTypeObject *base = SwigPyObject_type();
  static std::vector<PyMethodDef> methods;
  for (const PyMethodDef *m = base->tp_methods; m && m->ml_name; ++m) {
    PyMethodDef method = *m;
    if (std::strcmp(m->ml_name, "own") == 0) method.ml_meth = view_own;
    else if (std::strcmp(m->ml_name, "acquire") == 0) method.ml_meth = view_acquire;
    methods.push_back(method);
  }
  methods.push_back(PyMethodDef{0, 0, 0, 0});
  std::vector<PyType_Slot> slots = {{Py_tp_dealloc, reinterpret_cast<void *>(view_dealloc)},
                                    {Py_tp_methods, methods.data()}};
  if (base->tp_repr) slots.push_back({Py_tp_repr, reinterpret_cast<void *>(base->tp_repr)});
  if (base->tp_str) slots.push_back({Py_tp_str, reinterpret_cast<void *>(base->tp_str)});
  if (base->tp_hash) slots.push_back({Py_tp_hash, reinterpret_cast<void *>(base->tp_hash)});
  if (base->tp_richcompare) slots.push_back({Py_tp_richcompare, reinterpret_cast<void *>(base->tp_richcompare)});
  if (base->tp_doc) slots.push_back({Py_tp_doc, const_cast<char *>(base->tp_doc)});
  if (base->tp_as_number && base->tp_as_number->nb_int)
    slots.push_back({Py_nb_int, reinterpret_cast<void *>(base->tp_as_number->nb_int)});
  if (base->tp_as_number && base->tp_as_number->nb_index)
    slots.push_back({Py_nb_index, reinterpret_cast<void *>(base->tp_as_number->nb_index)});
  slots.push_back(PyType_Slot{0, 0});
  PyType_Spec spec = {"pkcs11_lowlevel._LowLevel.SwigPyObject", static_cast<int>(sizeof(View)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
  view_type() = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
  if (!view_type()) return -1;
  /* The name SWIG compares; __module__ and __name__ stay as made. */
  view_type()->tp_name = "SwigPyObject";
  return 0;
}

/* A new view of `ptr` as type `ty`, owned by the object at `owner_ptr` in
 * `owner`'s chain (any pointer object or proxy; a view stands for its own
 * owner), wrapped in the registered proxy class like any other result. None
 * for a null pointer. For kMember the offset is taken from the owner's
 * address. */
inline PyObject *new_view(void *ptr, swig_type_info *ty, PyObject *owner, void *owner_ptr, ViewKind kind,
                          std::size_t size = 0) {
  if (!ptr) return SWIG_Py_Void();
  SwigPyObject *root = 0;
  for (SwigPyObject *s = owner ? swig_this(owner) : 0; s && !root; s = reinterpret_cast<SwigPyObject *>(s->next))
    if (s->ptr == owner_ptr) root = s;
  if (root && is_view(root) && !is_box(reinterpret_cast<const View *>(root))) {
    const View *via = reinterpret_cast<const View *>(root);
    root = reinterpret_cast<SwigPyObject *>(via->owner);
  }
  if (kind != kStatic && !root) {
    PyErr_SetString(PyExc_SystemError, "a view needs the object it points into");
    return 0;
  }
  View *v = PyObject_New(View, view_type());
  if (!v) return 0;
  v->base.ptr = ptr;
  v->base.ty = ty;
  v->base.own = 0;
  v->base.next = 0;
  Py_XINCREF(reinterpret_cast<PyObject *>(root));
  v->owner = reinterpret_cast<PyObject *>(root);
  Py_XINCREF(owner);
  v->given = owner;
  v->offset = root ? static_cast<char *>(ptr) - static_cast<char *>(root->ptr) : 0;
  v->size = size;
  v->kind = kind;
  PyObject *result = reinterpret_cast<PyObject *>(v);
  SwigPyClientData *data = ty ? static_cast<SwigPyClientData *>(ty->clientdata) : 0;
  if (data) {
    PyObject *instance = new_shadow(data, result);
    Py_DECREF(result);
    result = instance;
  }
  return result;
}

/* A new box of type `ty` and kind `kind` holding a new default object
 * (what new_X() makes: 0, an empty attribute, an empty list), or null with
 * MemoryError. */
inline View *new_box_of(swig_type_info *ty, ViewKind kind) {
  View *v = PyObject_New(View, view_type());
  if (!v) return 0;
  v->base.ty = ty;
  v->base.own = SWIG_POINTER_OWN;
  v->base.next = 0;
  v->owner = 0;
  v->given = 0;
  v->offset = 0;
  v->kind = kind;
  switch (kind) {
    case kBox:
      v->held.value = 0;
      v->base.ptr = &v->held.value;
      v->size = sizeof(unsigned long);
      break;
    case kAttributeBox:
      v->base.ptr = new (v->held.attribute) CK_ATTRIBUTE_SMART();
      v->size = sizeof(CK_ATTRIBUTE_SMART);
      break;
    case kByteListBox:
      v->base.ptr = new (v->held.list) std::vector<unsigned char>();
      v->size = sizeof(std::vector<unsigned char>);
      break;
    case kULongListBox:
      v->base.ptr = new (v->held.list) std::vector<unsigned long>();
      v->size = sizeof(std::vector<unsigned long>);
      break;
    default:
      v->base.ptr = new (v->held.list) std::vector<CK_ATTRIBUTE_SMART>();
      v->size = sizeof(std::vector<CK_ATTRIBUTE_SMART>);
      break;
  }
  return v;
}

/* A box in its proxy class (the box itself when the type has none). */
inline PyObject *box_proxy(View *v) {
  PyObject *result = reinterpret_cast<PyObject *>(v);
  SwigPyClientData *data = static_cast<SwigPyClientData *>(v->base.ty->clientdata);
  if (data) {
    PyObject *instance = new_shadow(data, result);
    Py_DECREF(result);
    result = instance;
  }
  return result;
}

/* Boxes: pointer objects that hold their object inside themselves, so
 * that one made and dropped is two small objects (it and its proxy), with
 * no allocation of its own and no destructor called through the module.
 * A box behaves as an owning pointer object: it owns its memory (its
 * `thisown` flag as set), delete_X destroys what it holds (later uses are
 * refused), and views of it keep it alive.
 *
 * new_box: a handle box (CK_SESSION_HANDLE, CK_OBJECT_HANDLE: a one-value
 * box over a CK_ULONG) holding `value`, in its proxy class. */
inline PyObject *new_box(unsigned long value, swig_type_info *ty) {
  View *v = new_box_of(ty, kBox);
  if (!v) return 0;
  v->held.value = value;
  return box_proxy(v);
}

/* new_attribute_box: a CK_ATTRIBUTE_SMART box holding a copy of `from`. */
inline PyObject *new_attribute_box(const CK_ATTRIBUTE_SMART &from, swig_type_info *ty) {
  View *v = new_box_of(ty, kAttributeBox);
  if (!v) return 0;
  try {
    *static_cast<CK_ATTRIBUTE_SMART *>(v->base.ptr) = from;
  } catch (const std::bad_alloc &) {
    Py_DECREF(v);
    return PyErr_NoMemory();
  }
  return box_proxy(v);
}

/* new_default_box: a box of kind `kind` holding what new_X() makes, as a
 * pointer object without its proxy, as new_X() gives it. */
inline PyObject *new_default_box(swig_type_info *ty, ViewKind kind) {
  return reinterpret_cast<PyObject *>(new_box_of(ty, kind));
}

/* The objects converted for the calls running now, on any thread. A wrapper
 * declares one guard (the typemap of its object argument, or of a raw-memory
 * function's pointer); each conversion inside it holds the converted pointer
 * object until the wrapper returns, so neither delete_X nor a dropped last
 * reference can free it under the call. */
class CallGuard {
public:
  /* A guard joins the list in_use() walks only once it holds something:
   * most calls convert nothing twice and never delete, so a guard that
   * holds nothing costs two stores. */
  CallGuard() : previous_(current()), next_(0), before_(0), count_(0), linked_(false) { current() = this; }

  ~CallGuard() {
    current() = previous_;
    if (linked_) {
      if (before_) before_->next_ = next_;
      else head() = next_;
      if (next_) next_->before_ = before_;
    }
    for (std::size_t i = 0; i < count_; ++i) Py_DECREF(held_[i]);
    for (PyObject *obj : more_) Py_DECREF(obj);
  }

  /* Called for every successful conversion. */
  static void note(SwigPyObject *s) {
    CallGuard *guard = current();
    if (!guard) return;
    if (!guard->linked_) guard->link();
    Py_INCREF(s);
    if (guard->count_ < kHeld) {
      guard->held_[guard->count_++] = reinterpret_cast<PyObject *>(s);
      return;
    }
    try {
      guard->more_.push_back(reinterpret_cast<PyObject *>(s));
    } catch (...) {
      /* Only the elements of long sequences land here; they are copied
       * as they are converted and need no holding. */
      Py_DECREF(s);
    }
  }

  /* Whether a running call converted an object at this address. */
  static bool in_use(const void *ptr) {
    for (const CallGuard *guard = head(); guard; guard = guard->next_) {
      for (std::size_t i = 0; i < guard->count_; ++i)
        if (reinterpret_cast<SwigPyObject *>(guard->held_[i])->ptr == ptr) return true;
      for (PyObject *obj : guard->more_)
        if (reinterpret_cast<SwigPyObject *>(obj)->ptr == ptr) return true;
    }
    return false;
  }

private:
  CallGuard(const CallGuard &);
  CallGuard &operator=(const CallGuard &);

  void link() {
    next_ = head();
    if (next_) next_->before_ = this;
    head() = this;
    linked_ = true;
  }

  /* One list for both modules (native_state.h). */
  static CallGuard *&current() { return native::current_guard; }
  static CallGuard *&head() { return native::guards; }

  static const std::size_t kHeld = 8;
  CallGuard *previous_;
  CallGuard *next_;
  CallGuard *before_;
  std::size_t count_;
  bool linked_;
  PyObject *held_[kHeld];
  std::vector<PyObject *> more_;
};

/* The outcome of readying an object for delete_X. */
enum Release { kFree, kNothing, kWrongType, kInUse };

/* Readies `obj` for delete_X of type `ty`: on kFree, `*ptr` is the object to
 * destroy and the pointer object no longer addresses it (it is neither owned
 * nor usable afterwards). None, an object already destroyed and a view give
 * kNothing: nothing is freed (a box's object is destroyed in place then). */
inline Release release_for_delete(PyObject *obj, swig_type_info *ty, void **ptr) {
  *ptr = 0;
  if (obj == Py_None) return kNothing;
  SwigPyObject *s = find_object(obj, ty);
  if (!s || s->ty != ty) return kWrongType;
  if (!s->ptr) return kNothing;
  if (is_view(s)) {
    View *v = reinterpret_cast<View *>(s);
    if (!is_box(v)) return kNothing;
    /* A box: what it holds is destroyed in place, nothing is freed apart. */
    if (CallGuard::in_use(s->ptr)) return kInUse;
    destroy_boxed(v);
    s->ptr = 0;
    s->own = 0;
    return kNothing;
  }
  if (CallGuard::in_use(s->ptr)) return kInUse;
  *ptr = s->ptr;
  s->ptr = 0;
  s->own = 0;
  return kFree;
}

/* --- freeing through a class's own __swig_destroy__ --------------------------
 *
 * X_swigregister records, as the function that frees an owned X, X's
 * delete_X itself when the class names it (the proxy classes and their
 * subclasses) or names nothing, and otherwise guarded_destroy bound to the
 * pair (the function the class names, X's delete_X). */

/* What a box holds, moved to memory of its own (the box's memory goes with
 * the box), or null without memory; free_taken() frees it. */
inline void *take_boxed(View *v) {
  typedef std::vector<unsigned char> Bytes;
  typedef std::vector<unsigned long> ULongs;
  typedef std::vector<CK_ATTRIBUTE_SMART> Attrs;
  void *p = v->base.ptr;
  try {
    switch (v->kind) {
      case kBox: return new unsigned long(v->held.value);
      case kAttributeBox: return new CK_ATTRIBUTE_SMART(std::move(*static_cast<CK_ATTRIBUTE_SMART *>(p)));
      case kByteListBox: return new Bytes(std::move(*static_cast<Bytes *>(p)));
      case kULongListBox: return new ULongs(std::move(*static_cast<ULongs *>(p)));
      case kAttrListBox: return new Attrs(std::move(*static_cast<Attrs *>(p)));
      default: return 0;
    }
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

inline void free_taken(const View *v, void *p) {
  switch (v->kind) {
    case kBox: delete static_cast<unsigned long *>(p); break;
    case kAttributeBox: delete static_cast<CK_ATTRIBUTE_SMART *>(p); break;
    case kByteListBox: delete static_cast<std::vector<unsigned char> *>(p); break;
    case kULongListBox: delete static_cast<std::vector<unsigned long> *>(p); break;
    case kAttrListBox: delete static_cast<std::vector<CK_ATTRIBUTE_SMART> *>(p); break;
    default: break;
  }
}

/* Frees the owned X of `dying`, a pointer object (or box) being collected:
 * `self` is the pair (given, X's delete_X). The given function is called
 * with a new pointer object that owns the X, never with the dying one (no
 * Python code may keep an object in the middle of being freed); a box's
 * object is moved out first. What the function raised on or left owned,
 * delete_X frees through that pointer object, so that one kept by the
 * function is refused from then on; what it disowned, it has taken. Errors
 * are reported as unraisable, as SWIG reports those of a destructor, and
 * the result is always None: the given function may register the class
 * again, which frees the function object that SWIG called this through. */
inline PyObject *guarded_destroy(PyObject *self, PyObject *dying) {
  SwigPyObject *s = reinterpret_cast<SwigPyObject *>(dying);
  if (!s->ptr) Py_RETURN_NONE;
  Py_INCREF(self);
  PyObject *given = PyTuple_GET_ITEM(self, 0);
  PyObject *own_delete = PyTuple_GET_ITEM(self, 1);
  /* delete_X on `obj`; whether it freed without an error. */
  auto free_through = [own_delete](PyObject *obj) {
    PyObject *res = PyCFunction_GET_FUNCTION(own_delete)(PyCFunction_GET_SELF(own_delete), obj);
    Py_XDECREF(res);
    return res != 0;
  };
  View *box = is_view(s) && is_box(reinterpret_cast<View *>(s)) ? reinterpret_cast<View *>(s) : 0;
  void *ptr = box ? take_boxed(box) : s->ptr;
  PyObject *held = ptr ? SwigPyObject_New(ptr, s->ty, SWIG_POINTER_OWN) : 0;
  bool freed = true;
  if (!held) {
    /* No memory for the handover: freed without the given function (a
     * box destroys its object in place). */
    PyErr_Clear();
    if (!box) freed = free_through(dying);
    else if (ptr) free_taken(box, ptr);
  } else {
    PyObject *res = PyObject_CallOneArg(given, held);
    const bool raised = !res;
    if (raised) PyErr_WriteUnraisable(given);
    Py_XDECREF(res);
    SwigPyObject *h = reinterpret_cast<SwigPyObject *>(held);
    if (h->ptr && (raised || h->own == SWIG_POINTER_OWN)) {
      freed = free_through(held);
      /* Not freed (a running call holds it): the call's reference frees
       * it later; one left with nobody else is not handed over again. */
      if (!freed && Py_REFCNT(held) == 1) h->own = 0;
    }
    Py_DECREF(held);
  }
  if (!freed) PyErr_WriteUnraisable(own_delete);
  Py_DECREF(self);
  Py_RETURN_NONE;
}

inline PyMethodDef *guarded_destroy_def() {
  static PyMethodDef def = {"guarded_destroy", guarded_destroy, METH_O, 0};
  return &def;
}

/* An owned box whose class names a __swig_destroy__ of its own: its
 * object goes to guarded_destroy (a moved-out copy; the box destroys what
 * is left in place). Under the interpreter lock, with the pending error
 * kept, as SWIG keeps it around a destructor. */
inline void hand_over_boxed(View *v) {
  SwigPyClientData *data = v->base.ty ? static_cast<SwigPyClientData *>(v->base.ty->clientdata) : 0;
  PyObject *destroy = data ? data->destroy : 0;
  if (!destroy || !PyCFunction_Check(destroy) || PyCFunction_GET_FUNCTION(destroy) != guarded_destroy) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Py_INCREF(destroy);
  Py_XDECREF(guarded_destroy(PyCFunction_GET_SELF(destroy), reinterpret_cast<PyObject *>(v)));
  Py_DECREF(destroy);
  PyErr_Restore(type, value, traceback);
}

}  // namespace lowlevel

#endif
