#include "quant_sqrt/quant_sqrt.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/block_map.hpp"

// Each product and difference rounds on its own (ISO mode leaves
// floating-point contraction off).

namespace {

// Largest usable index per float type.
uint64_t index_cap(uint8_t sample_type) {
  switch (sample_type) {
    case k_quant_float16:
      return 32767;
    case k_quant_float32:
      return 2147483647;
    default:
      return uint64_t{1} << 53;
  }
}

uint64_t largest_index(double hi, double step, double offset, uint64_t cap) {
  const double s = std::sqrt(hi + offset) / step;
  const auto cap_d = static_cast<double>(cap);
  if (s >= cap_d) return cap;
  const double above = std::ceil(s) + 1.0;
  return above < cap_d ? static_cast<uint64_t>(above) : cap;
}

// Unsigned stored index U, arithmetic in double, stored as Out.
// qmax is below 2^31 for float32 and at most 2^53 for float64, so the
// capped index converts exactly through the signed type I (which, unlike the
// unsigned conversion, vectorizes).
template <class U, class I, class Out, class Store>
void decode_double(void* dst, const void* src, uint64_t count, double step, double offset,
                   double lo, double hi, uint64_t qmax, Store store) {
  const U cap = static_cast<U>(qmax);
  tolvi_map1<Out, U>(dst, src, count, [=](U stored) {
    const double q = static_cast<double>(static_cast<I>(std::min(stored, cap)));
    const double sq = step * q;
    return store(quant_clamp(sq * sq - offset, lo, hi));
  });
}

// The same in single precision, for float16 and float32 with
// single_precision.
template <class U, class Out, class Store>
void decode_single(void* dst, const void* src, uint64_t count, float step, float offset, float lo,
                   float hi, uint64_t qmax, Store store) {
  const U cap = static_cast<U>(qmax);
  tolvi_map1<Out, U>(dst, src, count, [=](U stored) {
    const float q = static_cast<float>(static_cast<int32_t>(std::min(stored, cap)));
    const float sq = step * q;
    // NaN, possible from an infinite rounded parameter, gives lo.
    return store(quant_clamp(sq * sq - offset, lo, hi));
  });
}

}  // namespace

size_t quant_sqrt_width(uint8_t sample_type) {
  return sample_type <= k_quant_max_sample_type ? k_quant_sample_widths[sample_type] : 0;
}

int quant_sqrt_decode(void* dst, const void* src, const QuantParams* params, uint8_t sample_type,
                      uint64_t count) {
  if (params == nullptr) return 1;
  const uint8_t flags = params->flags;
  const double step = params->step;
  const double offset = params->offset;
  if (sample_type > k_quant_max_sample_type) return 1;
  if (flags > (k_quant_clamp_nonnegative | k_quant_integer_mode | k_quant_single_precision)) {
    return 1;
  }
  if (!std::isfinite(step) || !(step > 0.0) || !(step * step >= DBL_MIN)) return 1;
  if (!std::isfinite(offset) || offset < 0.0) return 1;
  if (sample_type != k_quant_float32 && (flags & k_quant_single_precision) != 0) return 1;
  const bool is_float = sample_type >= k_quant_float16;
  const bool integer_mode = (flags & k_quant_integer_mode) != 0;
  if (!is_float && !integer_mode) return 1;

  const bool clamp = (flags & k_quant_clamp_nonnegative) != 0;
  // No clamp for integer samples in this codec.
  if (quant_decode_unscaled(dst, src, sample_type, count, flags, false)) return 0;
  const double hi = quant_float_max(sample_type);
  const double lo = clamp ? 0.0 : -hi;
  const uint64_t qmax = largest_index(hi, step, offset, index_cap(sample_type));
  const auto step_f = static_cast<float>(step);
  const auto offset_f = static_cast<float>(offset);
  const auto lo_f = static_cast<float>(lo);
  switch (sample_type) {
    case k_quant_float16:
      decode_single<uint16_t, uint16_t>(dst, src, count, step_f, offset_f, lo_f, 65504.0f, qmax,
                                        [](float r) { return float_to_half(r); });
      break;
    case k_quant_float32:
      if ((flags & k_quant_single_precision) != 0) {
        decode_single<uint32_t, float>(dst, src, count, step_f, offset_f, lo_f, FLT_MAX, qmax,
                                       [](float r) { return r; });
      } else {
        decode_double<uint32_t, int32_t, float>(dst, src, count, step, offset, lo, hi, qmax,
                                                [](double r) { return static_cast<float>(r); });
      }
      break;
    default:
      decode_double<uint64_t, int64_t, double>(dst, src, count, step, offset, lo, hi, qmax,
                                               [](double r) { return r; });
      break;
  }
  return 0;
}
