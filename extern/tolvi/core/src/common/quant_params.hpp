// What the three dequantizers share: the parameters of their header, the
// sample types, the float16 conversion and the integer-mode paths.
#pragma once

#include <openzl/openzl.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/binding_support.hpp"

// Header fields handed to a dequantizer kernel; `offset` is the square-root
// codec's alone.
struct QuantParams {
  uint8_t flags;
  double step;
  double offset;
};

// Flag bits.
inline constexpr uint8_t k_quant_clamp_nonnegative = 0x01;
inline constexpr uint8_t k_quant_integer_mode = 0x02;
inline constexpr uint8_t k_quant_single_precision = 0x04;

// Sample types: 0-3 unsigned, 4-7 signed integers of 1, 2, 4, 8 bytes.
inline constexpr uint8_t k_quant_float16 = 8;
inline constexpr uint8_t k_quant_float32 = 9;
inline constexpr uint8_t k_quant_float64 = 10;
inline constexpr uint8_t k_quant_max_sample_type = 10;

// Element width of each sample type.
extern const uint8_t k_quant_sample_widths[11];

// The first rules of every dequantizer callback, in order: a codec header
// of exactly `size` bytes, a sample type of at most 10, an input element
// width equal to the type's (by the codec's own lookup). Returns the header,
// or null when a rule fails.
inline const uint8_t* quant_header(const ZL_Decoder* dictx, const ZL_Input* in, size_t size,
                                   size_t (*width_of)(uint8_t)) {
  const uint8_t* h = tolvi_codec_header(dictx, size);
  if (h == nullptr || h[0] > k_quant_max_sample_type) return nullptr;
  if (ZL_Input_eltWidth(in) != width_of(h[0])) return nullptr;
  return h;
}

// Largest finite value of a float sample type (8 to 10), as a double.
double quant_float_max(uint8_t sample_type);

// All ones when c holds; selects by such masks stay branch-free where a
// ternary would let the compiler build branches around the conversions.
inline uint32_t quant_mask(bool c) { return 0u - static_cast<uint32_t>(c); }
inline uint32_t quant_pick(uint32_t mask, uint32_t a, uint32_t b) {
  return (a & mask) | (b & ~mask);
}

// float32 to float16 bits, nearest with ties away from zero; magnitudes of
// 65520 and more become infinity, NaN becomes the quiet NaN. Fixed shifts
// and mask selects only, so that loops over it vectorize.
inline uint16_t float_to_half(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (u >> 16) & 0x8000u;
  const uint32_t e = (u >> 23) & 0xffu;
  const uint32_t m = u & 0x7fffffu;
  const uint32_t normal = (((e - 112u) << 10) | (m >> 13)) + ((m >> 12) & 1u);
  // Below 2^-14 the result counts units of 2^-24: x = |f| 2^24 is exact, at
  // most 1024, and its fraction x - trunc(x) is exact too, so rounding half
  // away needs no wider type (0 below 2^-25, 0x400 when it carries into the
  // first normal). Larger inputs are zeroed first.
  const float x = std::bit_cast<float>(u & 0x7fffffffu & quant_mask(e <= 112u)) * 16777216.0f;
  const auto whole = static_cast<int32_t>(x);
  const uint32_t subnormal =
      static_cast<uint32_t>(whole) + static_cast<uint32_t>(x - static_cast<float>(whole) >= 0.5f);
  const uint32_t special = quant_pick(quant_mask(m != 0), 0x7e00u, 0x7c00u);
  uint32_t r = quant_pick(quant_mask(e >= 113u), normal, subnormal);
  r = quant_pick(quant_mask(e >= 143u), 0x7c00u, r);
  r = quant_pick(quant_mask(e == 255u), special, r);
  return static_cast<uint16_t>(r | sign);
}

// v limited to [lo, hi]; a NaN gives lo.
template <class F>
inline F quant_clamp(F v, F lo, F hi) {
  const F r = v < hi ? v : hi;
  return v > lo ? r : lo;
}

// The paths of a kernel that do not depend on its codec's mapping, for
// parameters it has validated: nothing for a count of 0, integer samples
// copied (signed ones clamped at 0 when clamp_integers), float samples in
// integer mode converted. Returns false when the codec's own mapping must
// run instead.
bool quant_decode_unscaled(void* dst, const void* src, uint8_t sample_type, uint64_t count,
                           uint8_t flags, bool clamp_integers);

// Integer sample types (0 to 7): the stored integers are the samples; with
// clamp, signed samples below zero become 0.
void quant_copy_integers(void* dst, const void* src, uint8_t sample_type, uint64_t count,
                         bool clamp);

// Float sample types (8 to 10) in integer mode: each stored signed integer,
// or max(q, 0) with clamp, converted to the sample type (float16 through an
// exact float32).
void quant_integers_to_float(void* dst, const void* src, uint8_t sample_type, uint64_t count,
                             bool clamp);
