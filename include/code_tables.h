// Compile-time checks of the code tables a deliverable searches by halves or must keep complete.
#pragma once

#include <cstddef>

// True when the rows' ulCode fields strictly ascend: sorted, and no code twice.
template <typename Row, std::size_t N>
constexpr bool CodesAscend(const Row (&rows)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(rows[i - 1].ulCode < rows[i].ulCode)) return false;
  return true;
}

// True when both tables list the same codes in the same order.
template <typename RowA, std::size_t N, typename RowB, std::size_t M>
constexpr bool SameCodes(const RowA (&a)[N], const RowB (&b)[M]) {
  if (N != M) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (a[i].ulCode != b[i].ulCode) return false;
  return true;
}
