/* The parameter of a message function (message_params.h). */
#include "message_params.h"

#include <cstring>
#include <new>

#include "arguments.h"
#include "message_records.h"
#include "types.h"

namespace lowlevel {
namespace message_params {

namespace {

swig_type_info *bytelist_type() { return types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t; }

/* ValueError, with the argument's place in front when the caller names it. */
void refuse(const char *function, int argument, const char *what) {
  if (function)
    PyErr_Format(PyExc_ValueError, "in method '%s', argument %d of type 'CK_VOID_PTR': %s", function, argument, what);
  else
    PyErr_SetString(PyExc_ValueError, what);
}

/* How many bytes the provider reads through a pointer member of `obj`; the
 * length member's value into *claimed. */
std::size_t bytes_read(PyObject *obj, const message_records::Member &m, CK_ULONG *claimed) {
  // A fixed member has no length member to read, so *claimed just repeats the fixed size.
  if (m.kind == message_records::kFixed) {
    *claimed = static_cast<CK_ULONG>(m.fixed);
    return m.fixed;
  }
  *claimed = message_records::number_at(obj, m.length_offset);
  // Rounds up by testing the remainder rather than adding divisor - 1 first, which could wrap for
  // a length near the type's maximum. With a divisor of 8, 96 gives 12 and 97 gives 12 + 1 = 13.
  return static_cast<std::size_t>(*claimed / m.divisor + (*claimed % m.divisor != 0));
}

}  // namespace

// Runs at the start of each take, on the failure paths of take_record and from the destructor, so
// the object can be reused. It drops Python references and therefore needs the interpreter lock.
void Parameter::release() {
  Py_CLEAR(source_);
  // The vector holds plain pointers, so clearing it alone would leak the references.
  for (std::pair<PyObject *, std::size_t> &list : lists_) Py_XDECREF(list.first);
  lists_.clear();
  blocks_.clear();
  pointer_ = 0;
  length_ = 0;
}

bool Parameter::take(PyObject *obj, const char *function, int argument) {
  release();
  if (message_records::record_of(obj)) return take_record(obj, function, argument);
  /* Copied, never passed where it lies: the provider gets a non-const
   * pointer, and a bytes object must not change. */
  try {
    ByteBuffer buffer;
    if (buffer.take(obj)) {
      bytes_.assign(buffer.data(), buffer.data() + buffer.size());
    } else {
      SwigPyObject *s = arguments::live_object(obj, bytelist_type());
      if (!s) return false;
      bytes_ = *static_cast<std::vector<unsigned char> *>(s->ptr);
    }
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    return false;
  }
  // An empty parameter goes to the provider as a null pointer with length 0, unlike an empty list
  // behind a record member, which gets a real address.
  pointer_ = bytes_.empty() ? 0 : bytes_.data();
  length_ = static_cast<CK_ULONG>(bytes_.size());
  source_ = Py_NewRef(obj);
  return true;
}

bool Parameter::take_record(PyObject *obj, const char *function, int argument) {
  // The caller must already know that `obj` is a record: the result is dereferenced untested.
  const message_records::Record &record = *message_records::record_of(obj);
  const message_records::Object &object = *reinterpret_cast<const message_records::Object *>(obj);
  try {
    bytes_.assign(message_records::bytes_of(obj), message_records::bytes_of(obj) + record.size);
    blocks_.reserve(record.count);
    // With room for every member reserved, emplace_back below does not reallocate, so it cannot
    // throw and lose the reference Py_NewRef has just made.
    lists_.reserve(record.count);
    for (std::size_t i = 0; i < record.count; ++i) {
      const message_records::Member &m = record.members[i];
      if (m.kind == message_records::kNumber) continue;
      PyObject *list = object.referents[i];
      const std::vector<unsigned char> *bytes = 0;
      if (list) {
        SwigPyObject *s = arguments::live_object(list, bytelist_type());
        if (!s) {
          PyObject *what = PyUnicode_FromFormat("%s.%s refers to a deleted object", record.name, m.name);
          if (what) refuse(function, argument, PyUnicode_AsUTF8(what));
          Py_XDECREF(what);
          release();
          return false;
        }
        bytes = static_cast<const std::vector<unsigned char> *>(s->ptr);
      }
      // None counts as 0 bytes, so it passes only when the length member is 0 too.
      const std::size_t extent = bytes ? bytes->size() : 0;
      CK_ULONG claimed;
      // Checked before anything of this member is copied. A 12-byte list with a length of 96 and a
      // divisor of 8 needs 12 bytes and passes; a length of 97 needs 13 and is refused, the
      // message quoting the 97.
      if (bytes_read(obj, m, &claimed) > extent) {
        PyObject *what = m.kind == message_records::kFixed
            ? PyUnicode_FromFormat("%s.%s is read as %zu bytes, more than the %zu bytes it refers to", record.name,
                                   m.name, m.fixed, extent)
            : PyUnicode_FromFormat("%s.%s is %lu, more than the %zu bytes %s refers to", record.name, m.length_name,
                                   static_cast<unsigned long>(claimed), extent, m.name);
        if (what) refuse(function, argument, PyUnicode_AsUTF8(what));
        Py_XDECREF(what);
        release();
        return false;
      }
      void *copied = 0;
      if (bytes) {
        blocks_.emplace_back(bytes->begin(), bytes->end());
        /* Never a null pointer for a list given, even an empty one. */
        if (blocks_.back().empty()) blocks_.back().push_back(0);
        // Taken after the push_back above, which may allocate the storage this address points to.
        copied = blocks_.back().data();
        // Pushed together with the block, so index i means the same list in blocks_ and lists_, as
        // write_back expects. The extent is the list's own size: 0 for an empty list, although its
        // block holds one byte.
        lists_.emplace_back(Py_NewRef(list), extent);
      }
      // Patches only the copy in bytes_; the object's own structure keeps its null pointer.
      std::memcpy(bytes_.data() + m.offset, &copied, sizeof copied);
    }
  } catch (const std::bad_alloc &) {
    release();
    PyErr_NoMemory();
    return false;
  }
  pointer_ = bytes_.data();
  length_ = static_cast<CK_ULONG>(record.size);
  source_ = Py_NewRef(obj);
  return true;
}

// The result code is unnamed because copying does not depend on it. A list set on two members has
// two blocks, and the later one wins.
void Parameter::write_back(CK_RV) {
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    SwigPyObject *s = arguments::live_object(lists_[i].first, bytelist_type());
    if (!s) continue;
    std::vector<unsigned char> &list = *static_cast<std::vector<unsigned char> *>(s->ptr);
    // Equal sizes also keep the memcpy inside the block: a list grown from 12 to 16 bytes would
    // otherwise read 4 bytes past it.
    if (list.size() != lists_[i].second || list.empty()) continue;
    std::memcpy(list.data(), blocks_[i].data(), list.size());
  }
}

bool take_async_data(PyObject *obj, CK_ASYNC_DATA &data) {
  std::memset(&data, 0, sizeof data);
  const message_records::Record *record = message_records::record_of(obj);
  // Both lookups return addresses within the same table, so comparing pointers is enough to
  // identify the record.
  if (!record || record != message_records::record_named("CK_ASYNC_DATA")) return false;
  /* The version the caller asks for; the provider fills the rest. */
  data.ulVersion = reinterpret_cast<const CK_ASYNC_DATA *>(message_records::bytes_of(obj))->ulVersion;
  return true;
}

bool write_async_data(PyObject *obj, const CK_ASYNC_DATA &data) {
  // Relies on take_async_data having accepted `obj`; the record is not tested again.
  const message_records::Record &record = *message_records::record_of(obj);
  SwigPyClientData *client = static_cast<SwigPyClientData *>(bytelist_type()->clientdata);
  if (!client || !client->klass) {
    PyErr_SetString(PyExc_RuntimeError, "the ckbytelist class is not registered");
    return false;
  }
  // The new list is made and filled before the object is touched, so a failure up to here changes
  // nothing in it.
  PyObject *list = PyObject_CallNoArgs(client->klass);
  if (!list) return false;
  SwigPyObject *s = arguments::live_object(list, bytelist_type());
  if (!s) {
    Py_DECREF(list);
    PyErr_SetString(PyExc_RuntimeError, "ckbytelist() made no list");
    return false;
  }
  try {
    std::vector<unsigned char> &bytes = *static_cast<std::vector<unsigned char> *>(s->ptr);
    if (data.pValue && data.ulValue) bytes.assign(data.pValue, data.pValue + data.ulValue);
  } catch (const std::bad_alloc &) {
    Py_DECREF(list);
    PyErr_NoMemory();
    return false;
  }
  CK_ASYNC_DATA &kept = *reinterpret_cast<CK_ASYNC_DATA *>(message_records::bytes_of(obj));
  kept.ulVersion = data.ulVersion;
  // Keeps the length in step with the list: a null pValue gives an empty list, so any ulValue that
  // came with it becomes 0.
  kept.ulValue = data.pValue ? data.ulValue : 0;
  kept.hObject = data.hObject;
  kept.hAdditionalObject = data.hAdditionalObject;
  // The provider's address is not kept; the bytes live on in the list attached below.
  kept.pValue = 0;
  // set_referent takes its own reference, which is why the local one is dropped afterwards.
  for (std::size_t i = 0; i < record.count; ++i)
    if (record.members[i].offset == offsetof(CK_ASYNC_DATA, pValue)) message_records::set_referent(obj, i, list);
  Py_DECREF(list);
  return true;
}

}  // namespace message_params
}  // namespace lowlevel
