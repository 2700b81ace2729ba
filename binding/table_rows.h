/* Lookups, at compile time, in the generated tables whose rows name their
 * record (the pointer members of mechanism_records.h, the members of the
 * companion's message_records.cpp): a record's rows are adjacent. */
#ifndef PKCS11_LOWLEVEL_TABLE_ROWS_H
#define PKCS11_LOWLEVEL_TABLE_ROWS_H

#include <cstddef>

namespace lowlevel {

constexpr bool same_name(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Where a record's rows start in `rows`, and how many it has. */
template <class Row, std::size_t N>
constexpr std::size_t first_row(const Row (&rows)[N], const char *record) {
  std::size_t i = 0;
  while (i < N && !same_name(rows[i].record, record)) ++i;
  return i;
}
template <class Row, std::size_t N>
constexpr std::size_t row_count(const Row (&rows)[N], const char *record) {
  std::size_t n = 0;
  for (std::size_t i = first_row(rows, record); i < N && same_name(rows[i].record, record); ++i) ++n;
  return n;
}

}  // namespace lowlevel

#endif
