// The one width dispatch of the codec library: runs a kernel body templated
// on the unsigned integer type of the element width (1, 2, 4 or 8 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <class T>
struct tolvi_width_tag {
  using type = T;
};

// Calls body(tolvi_width_tag<uintN_t>{}) for width N/8 and returns its
// result; returns 1 (not accepted) for any other width.
template <class Body>
int tolvi_dispatch_width(size_t width, Body&& body) {
  switch (width) {
    case 1:
      return body(tolvi_width_tag<uint8_t>{});
    case 2:
      return body(tolvi_width_tag<uint16_t>{});
    case 4:
      return body(tolvi_width_tag<uint32_t>{});
    case 8:
      return body(tolvi_width_tag<uint64_t>{});
    default:
      return 1;
  }
}
