/* Iterators over the lists (iterators.i) that hold the list and a position
 * instead of a pointer into the list's storage, so that they survive
 * reallocation and stop at the current end.
 *
 * Included by the SWIG wrapper after SWIG's iterator support
 * (swig::SwigPyIterator, swig::from, swig::type_info); everything here runs
 * with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_LIST_ITERATOR_H
#define PKCS11_LOWLEVEL_LIST_ITERATOR_H

#include <cstddef>
#include <stdexcept>

namespace lowlevel {

/* The vector behind a list object; null when `list` is not one of type Vec
 * or was destroyed by delete_X. */
template <class Vec>
Vec *list_vector(PyObject *list) {
  void *p = 0;
  if (!list || !SWIG_IsOK(SWIG_ConvertPtr(list, &p, swig::type_info<Vec>(), 0))) return 0;
  return static_cast<Vec *>(p);
}

/* Positions count from begin() for forward iterators, from rbegin() for
 * reverse ones. */
template <class Vec>
std::size_t position_of(Vec &v, const typename Vec::iterator &it) { return it - v.begin(); }
template <class Vec>
std::size_t position_of(Vec &v, const typename Vec::reverse_iterator &it) { return it - v.rbegin(); }
template <class Vec>
void at_position(Vec &v, std::size_t pos, typename Vec::iterator &it) { it = v.begin() + pos; }
template <class Vec>
void at_position(Vec &v, std::size_t pos, typename Vec::reverse_iterator &it) { it = v.rbegin() + pos; }

/* What an iterator argument's type check can test without the list. */
template <class It>
class ListIteratorOf : public swig::SwigPyIterator {
protected:
  ListIteratorOf(PyObject *list) : swig::SwigPyIterator(list) {}
};

/* An iterator over a list that holds the list and a position instead of a
 * pointer into the list's storage: every access looks the list up again and
 * checks the position against its current length. Positions run from 0 to
 * the length (the end); a step outside that range, or reading at the end,
 * raises StopIteration and leaves the iterator where it was. */
template <class Vec, class It>
class ListIterator : public ListIteratorOf<It> {
public:
  typedef typename Vec::value_type value_type;

  ListIterator(PyObject *list, std::size_t pos) : ListIteratorOf<It>(list), list_(list), pos_(pos) {}

  Vec *vector() const { return list_vector<Vec>(list_); }
  std::size_t position() const { return pos_; }

  PyObject *value() const {
    Vec *v = vector();
    if (!v || pos_ >= v->size()) throw swig::stop_iteration();
    It it;
    at_position(*v, pos_, it);
    return swig::from(static_cast<const value_type &>(*it));
  }

  swig::SwigPyIterator *incr(size_t n = 1) {
    Vec *v = vector();
    if (!v || pos_ > v->size() || n > v->size() - pos_) throw swig::stop_iteration();
    pos_ += n;
    return this;
  }

  swig::SwigPyIterator *decr(size_t n = 1) {
    Vec *v = vector();
    if (!v || n > pos_ || pos_ - n > v->size()) throw swig::stop_iteration();
    pos_ -= n;
    return this;
  }

  ptrdiff_t distance(const swig::SwigPyIterator &x) const {
    return static_cast<ptrdiff_t>(same_list(x).pos_) - static_cast<ptrdiff_t>(pos_);
  }

  /* Python's == and != reach this without an exception handler, so it
   * answers false for an iterator of another list instead of throwing. */
  bool equal(const swig::SwigPyIterator &x) const {
    const ListIterator *other = dynamic_cast<const ListIterator *>(&x);
    return other && other->vector() == vector() && other->pos_ == pos_;
  }

  swig::SwigPyIterator *copy() const { return new ListIterator(*this); }

private:
  const ListIterator &same_list(const swig::SwigPyIterator &x) const {
    const ListIterator *other = dynamic_cast<const ListIterator *>(&x);
    if (!other || !vector() || other->vector() != vector()) throw std::invalid_argument("bad iterator type");
    return *other;
  }

  swig::SwigPtr_PyObject list_;
  std::size_t pos_;
};

template <class Vec, class It>
swig::SwigPyIterator *make_list_iterator(Vec *v, const It &it, PyObject *list) {
  return new ListIterator<Vec, It>(list, position_of(*v, it));
}

template <class Vec, class It>
bool list_iterator_argument(swig::SwigPyIterator *iter, Vec *v, It &out) {
  ListIterator<Vec, It> *li = dynamic_cast<ListIterator<Vec, It> *>(iter);
  if (!li || !v || li->vector() != v || li->position() > v->size()) return false;
  at_position(*v, li->position(), out);
  return true;
}

}  // namespace lowlevel

#endif
