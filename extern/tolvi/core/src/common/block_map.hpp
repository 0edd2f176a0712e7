// Element-wise loops of the join and dequantizer kernels. Elements travel
// through small local arrays by memcpy: buffers may be unaligned, and the
// fixed-count inner loop over the arrays is one the compiler vectorizes.
// The tail runs the same function one element at a time, so grouping never
// changes a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Elements per step: 64 bytes of output, at least 16 elements.
template <class T>
inline constexpr size_t k_tolvi_block = 64 / sizeof(T) < 16 ? 16 : 64 / sizeof(T);

template <class T>
inline T tolvi_load(const void* base, uint64_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + i * sizeof(T), sizeof(T));
  return v;
}

template <class T>
inline void tolvi_store(void* base, uint64_t i, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + i * sizeof(T), &v, sizeof(T));
}

// dst[i] = f(a[i]) for i < n.
template <class TO, class TA, class F>
inline void tolvi_map1(void* dst, const void* a, uint64_t n, F&& f) {
  constexpr size_t B = k_tolvi_block<TO>;
  auto* d = static_cast<uint8_t*>(dst);
  auto* pa = static_cast<const uint8_t*>(a);
  uint64_t i = 0;
  for (; n - i >= B; i += B) {
    TA xa[B];
    TO xo[B];
    std::memcpy(xa, pa + i * sizeof(TA), sizeof xa);
    for (size_t k = 0; k < B; ++k) xo[k] = f(xa[k]);
    std::memcpy(d + i * sizeof(TO), xo, sizeof xo);
  }
  for (; i < n; ++i) tolvi_store<TO>(d, i, f(tolvi_load<TA>(pa, i)));
}

// dst[i] = f(a[i], b[i]) for i < n.
template <class TO, class TA, class TB, class F>
inline void tolvi_map2(void* dst, const void* a, const void* b, uint64_t n, F&& f) {
  constexpr size_t B = k_tolvi_block<TO>;
  auto* d = static_cast<uint8_t*>(dst);
  auto* pa = static_cast<const uint8_t*>(a);
  auto* pb = static_cast<const uint8_t*>(b);
  uint64_t i = 0;
  for (; n - i >= B; i += B) {
    TA xa[B];
    TB xb[B];
    TO xo[B];
    std::memcpy(xa, pa + i * sizeof(TA), sizeof xa);
    std::memcpy(xb, pb + i * sizeof(TB), sizeof xb);
    for (size_t k = 0; k < B; ++k) xo[k] = f(xa[k], xb[k]);
    std::memcpy(d + i * sizeof(TO), xo, sizeof xo);
  }
  for (; i < n; ++i) tolvi_store<TO>(d, i, f(tolvi_load<TA>(pa, i), tolvi_load<TB>(pb, i)));
}
