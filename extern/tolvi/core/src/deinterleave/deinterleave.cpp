/*
 * Merges two element streams by alternating them, starting with s0. Widths of 1, 2, 4 and 8 bytes
 * take a typed loop that works in blocks of pairs; other widths take a plain copy per element. No
 * path reports an error, so callers must pass inputs of matching lengths.
 */
#include "deinterleave/deinterleave.h"

#include <cstring>

#include "common/block_map.hpp"
#include "common/width_dispatch.hpp"

namespace {

template <class T>
void interleave(void* dst, const void* s0, const void* s1, uint64_t n) {
  constexpr size_t B = k_tolvi_block<T>;
  auto* d = static_cast<uint8_t*>(dst);
  auto* a = static_cast<const uint8_t*>(s0);
  auto* b = static_cast<const uint8_t*>(s1);
  const uint64_t pairs = n / 2;
  uint64_t i = 0;
  // i never passes pairs, so the unsigned difference cannot wrap.
  for (; pairs - i >= B; i += B) {
    T xa[B];
    T xb[B];
    T xo[2 * B];
    std::memcpy(xa, a + i * sizeof(T), sizeof xa);
    std::memcpy(xb, b + i * sizeof(T), sizeof xb);
    for (size_t k = 0; k < B; ++k) {
      xo[2 * k] = xa[k];
      xo[2 * k + 1] = xb[k];
    }
    std::memcpy(d + 2 * i * sizeof(T), xo, sizeof xo);
  }
  for (; i < pairs; ++i) {
    tolvi_store<T>(d, 2 * i, tolvi_load<T>(a, i));
    tolvi_store<T>(d, 2 * i + 1, tolvi_load<T>(b, i));
  }
  // For n = 5, pairs is 2: the loops fill positions 0 to 3 and s0[2] lands at position 4.
  if (n % 2 != 0) tolvi_store<T>(d, n - 1, tolvi_load<T>(a, pairs));
}

// Any other width: element by element.
void interleave_bytes(void* dst, const void* s0, const void* s1, uint64_t n, uint64_t width) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* a = static_cast<const uint8_t*>(s0);
  auto* b = static_cast<const uint8_t*>(s1);
  for (uint64_t j = 0; j < n; ++j) {
    // j = 5 is odd and takes element 2 of s1.
    const uint8_t* src = (j % 2 == 0 ? a : b) + (j / 2) * width;
    std::memcpy(d + j * width, src, width);
  }
}

}  // namespace

void deinterleave_join(void* dst, const void* s0, const void* s1, uint64_t n, uint64_t width) {
  if (n == 0) return;
  const int rejected = tolvi_dispatch_width(width, [&](auto tag) {
    interleave<typename decltype(tag)::type>(dst, s0, s1, n);
    return 0;
  });
  // Nonzero means the dispatcher ran no typed body, so dst is still unwritten.
  if (rejected != 0) interleave_bytes(dst, s0, s1, n, width);
}
