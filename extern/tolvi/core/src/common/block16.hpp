// 16-byte blocks of unsigned lanes for the row kernels: wrapping lane
// arithmetic, an inclusive running sum across the lanes of one block and the
// broadcast of its last lane, which carries a running sum into the next block.
// SSE2 where the target has it, plain lane loops otherwise; both give the
// same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SSE2__)

using tolvi_block = __m128i;

template <class T>
inline tolvi_block tolvi_bload(const T* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <class T>
inline void tolvi_bstore(T* p, tolvi_block v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <class T>
inline tolvi_block tolvi_badd(tolvi_block a, tolvi_block b) {
  if constexpr (sizeof(T) == 1) return _mm_add_epi8(a, b);
  if constexpr (sizeof(T) == 2) return _mm_add_epi16(a, b);
  if constexpr (sizeof(T) == 4) return _mm_add_epi32(a, b);
  if constexpr (sizeof(T) == 8) return _mm_add_epi64(a, b);
}

template <class T>
inline tolvi_block tolvi_bsub(tolvi_block a, tolvi_block b) {
  if constexpr (sizeof(T) == 1) return _mm_sub_epi8(a, b);
  if constexpr (sizeof(T) == 2) return _mm_sub_epi16(a, b);
  if constexpr (sizeof(T) == 4) return _mm_sub_epi32(a, b);
  if constexpr (sizeof(T) == 8) return _mm_sub_epi64(a, b);
}

inline tolvi_block tolvi_band(tolvi_block a, tolvi_block b) { return _mm_and_si128(a, b); }

template <class T>
inline tolvi_block tolvi_bset1(T x) {
  if constexpr (sizeof(T) == 1) return _mm_set1_epi8(static_cast<char>(x));
  if constexpr (sizeof(T) == 2) return _mm_set1_epi16(static_cast<short>(x));
  if constexpr (sizeof(T) == 4) return _mm_set1_epi32(static_cast<int>(x));
  if constexpr (sizeof(T) == 8) return _mm_set1_epi64x(static_cast<long long>(x));
}

// Logical right shift of every lane by one bit.
template <class T>
inline tolvi_block tolvi_bshr1(tolvi_block v) {
  if constexpr (sizeof(T) == 1) return _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x7f));
  if constexpr (sizeof(T) == 2) return _mm_srli_epi16(v, 1);
  if constexpr (sizeof(T) == 4) return _mm_srli_epi32(v, 1);
  if constexpr (sizeof(T) == 8) return _mm_srli_epi64(v, 1);
}

// Lane i becomes the wrapping sum of lanes 0..i.
template <class T>
inline tolvi_block tolvi_bprefix(tolvi_block v) {
  static_assert(sizeof(T) <= 4);
  if constexpr (sizeof(T) == 1) v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
  if constexpr (sizeof(T) <= 2) v = tolvi_badd<T>(v, _mm_slli_si128(v, 2));
  v = tolvi_badd<T>(v, _mm_slli_si128(v, 4));
  return tolvi_badd<T>(v, _mm_slli_si128(v, 8));
}

// Every lane becomes the last lane.
template <class T>
inline tolvi_block tolvi_blast(tolvi_block v) {
  static_assert(sizeof(T) <= 4);
  if constexpr (sizeof(T) == 1) v = _mm_unpackhi_epi8(v, v);
  if constexpr (sizeof(T) <= 2) v = _mm_shufflehi_epi16(v, 0xff);
  return _mm_shuffle_epi32(v, 0xff);
}

#else

struct tolvi_block {
  alignas(16) unsigned char bytes[16];
};

template <class T>
struct tolvi_lanes {
  T v[16 / sizeof(T)];
};

template <class T>
inline tolvi_lanes<T> tolvi_bunpack(const tolvi_block& b) {
  tolvi_lanes<T> l;
  std::memcpy(l.v, b.bytes, 16);
  return l;
}

template <class T>
inline tolvi_block tolvi_bpack(const tolvi_lanes<T>& l) {
  tolvi_block b;
  std::memcpy(b.bytes, l.v, 16);
  return b;
}

template <class T>
inline tolvi_block tolvi_bload(const T* p) {
  tolvi_block b;
  std::memcpy(b.bytes, p, 16);
  return b;
}

template <class T>
inline void tolvi_bstore(T* p, tolvi_block v) {
  std::memcpy(p, v.bytes, 16);
}

template <class T>
inline tolvi_block tolvi_badd(tolvi_block a, tolvi_block b) {
  auto x = tolvi_bunpack<T>(a);
  const auto y = tolvi_bunpack<T>(b);
  for (size_t i = 0; i < 16 / sizeof(T); ++i) x.v[i] = static_cast<T>(x.v[i] + y.v[i]);
  return tolvi_bpack(x);
}

template <class T>
inline tolvi_block tolvi_bsub(tolvi_block a, tolvi_block b) {
  auto x = tolvi_bunpack<T>(a);
  const auto y = tolvi_bunpack<T>(b);
  for (size_t i = 0; i < 16 / sizeof(T); ++i) x.v[i] = static_cast<T>(x.v[i] - y.v[i]);
  return tolvi_bpack(x);
}

inline tolvi_block tolvi_band(tolvi_block a, tolvi_block b) {
  for (size_t i = 0; i < 16; ++i) a.bytes[i] &= b.bytes[i];
  return a;
}

template <class T>
inline tolvi_block tolvi_bset1(T x) {
  tolvi_lanes<T> l;
  for (auto& e : l.v) e = x;
  return tolvi_bpack(l);
}

template <class T>
inline tolvi_block tolvi_bshr1(tolvi_block v) {
  auto x = tolvi_bunpack<T>(v);
  for (auto& e : x.v) e = static_cast<T>(e >> 1);
  return tolvi_bpack(x);
}

template <class T>
inline tolvi_block tolvi_bprefix(tolvi_block v) {
  auto x = tolvi_bunpack<T>(v);
  for (size_t i = 1; i < 16 / sizeof(T); ++i) x.v[i] = static_cast<T>(x.v[i] + x.v[i - 1]);
  return tolvi_bpack(x);
}

template <class T>
inline tolvi_block tolvi_blast(tolvi_block v) {
  return tolvi_bset1<T>(tolvi_bunpack<T>(v).v[16 / sizeof(T) - 1]);
}

#endif

// Lanes of T in one block.
template <class T>
inline constexpr size_t tolvi_block_lanes = 16 / sizeof(T);

// dst[i] = seed + src[0] + ... + src[i] (wrapping) for i < len; dst may equal
// src. Blocks of 16 bytes carry their last sum into the next; width 8 runs
// sample by sample.
template <class T>
inline void tolvi_running_sum(T* dst, const T* src, size_t len, T seed) {
  size_t i = 0;
  if constexpr (sizeof(T) <= 4) {
    constexpr size_t L = tolvi_block_lanes<T>;
    tolvi_block carry = tolvi_bset1<T>(seed);
    for (; i + L <= len; i += L) {
      const tolvi_block s = tolvi_badd<T>(tolvi_bprefix<T>(tolvi_bload(src + i)), carry);
      tolvi_bstore(dst + i, s);
      carry = tolvi_blast<T>(s);
    }
    if (i != 0) seed = dst[i - 1];
  }
  for (; i < len; ++i) {
    seed = static_cast<T>(seed + src[i]);
    dst[i] = seed;
  }
}
