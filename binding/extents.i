/* How many bytes of each of the module's own types cdata may read and
 * memmove may write (raw_memory.i), from the types table (generated
 * extents.h). Last, so that every type is declared. */

%header %{
namespace lowlevel {
/* Bytes of an object of type `ty` that raw access may read, or write. What
 * holds pointers or other invariants of its own (lists, attributes, the
 * library object, iterators) can be read but not written. A type the table
 * does not list gets nothing: no raw access at all. */
SWIGINTERN std::size_t object_extent(swig_type_info *ty, bool write) {
  struct Extent {
    swig_type_info *type;
    std::size_t size;
    std::size_t writable;
  };
  /* One row per type of tables/types.tsv: the pointer members of the
   * mechanism records among them are set again from what they were given
   * before every call that passes the mechanism (mechanisms.i), so bytes
   * written over them reach no provider. */
  static const Extent extents[] = {
#include "extents.h"
  };
  for (const Extent &e : extents)
    if (e.type == ty) return write ? e.writable : e.size;
  return 0;
}

}
%}
