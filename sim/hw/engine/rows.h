// Pixels of 1, 2 or 4 bytes in rows of the chip's memory, for the engines' row-wise paths: loads and
// stores of one pixel value, and a dispatch that runs a routine compiled for each pixel size.
#pragma once

#include <cstdint>
#include <cstring>

namespace sim::hw::rowpx {

template <unsigned B>
std::uint32_t Load(const std::uint8_t* p) {
  if constexpr (B == 1) {
    return *p;
  } else if constexpr (B == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

// Keeps the value's low B bytes (the pixel's bits).
template <unsigned B>
void Store(std::uint8_t* p, std::uint32_t v) {
  if constexpr (B == 1) {
    *p = std::uint8_t(v);
  } else if constexpr (B == 2) {
    const auto w = std::uint16_t(v);
    std::memcpy(p, &w, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

// Repeats the first `period` pixels of a row of n pixels through the rest of it (in doubling copies).
template <unsigned B>
void Repeat(std::uint8_t* row, std::size_t period, std::size_t n) {
  for (std::size_t done = period; done < n;) {
    const std::size_t k = done < n - done ? done : n - done;
    std::memcpy(row + done * B, row, k * B);
    done += k;
  }
}

// Calls f.template operator()<B>() for B = bpp (1, 2, or 4 for anything else).
template <class F>
decltype(auto) ForBpp(unsigned bpp, F&& f) {
  switch (bpp) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    default: return f.template operator()<4>();
  }
}

}  // namespace sim::hw::rowpx
