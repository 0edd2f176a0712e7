/*
 * Multiplies stored signed integers by the step in double precision, clamps the product and
 * narrows it to the sample type. quant_linear_decode checks the parameters first, offers the call
 * to quant_decode_unscaled, and runs the scaled loop just for what that helper declines. The
 * checks come before the first write, so a return of 1 leaves dst untouched.
 */
#include "quant_linear/quant_linear.h"

#include <bit>
#include <cmath>

#include "common/block_map.hpp"

namespace {

// Positive, normal and finite.
bool step_is_normal(double step) {
  const uint64_t bits = std::bit_cast<uint64_t>(step);
  return bits >= 0x0010000000000000u && bits <= 0x7FEFFFFFFFFFFFFFu;
}

// Clamped step x q for each stored signed integer S, stored as Out.
template <class S, class Out, class Store>
void scaled(void* dst, const void* src, uint64_t count, double step, double lo, double hi,
            Store store) {
  tolvi_map1<Out, S>(dst, src, count, [=](S q) {
    // Indices beyond 2^53 in magnitude may round in this conversion. A product that overflows
    // becomes an infinity, which the clamp below turns into hi or lo.
    const double v = step * static_cast<double>(q);
    double r = v > hi ? hi : v;
    r = v < lo ? lo : r;
    return store(r);
  });
}

}  // namespace

size_t quant_linear_width(uint8_t sample_type) {
  // The range test guards the table lookup; 0 marks an unknown sample type.
  return sample_type <= k_quant_max_sample_type ? k_quant_sample_widths[sample_type] : 0;
}

int quant_linear_decode(void* dst, const void* src, const QuantParams* params, uint8_t sample_type,
                        uint64_t count) {
  if (params == nullptr) return 1;
  const uint8_t flags = params->flags;
  const double step = params->step;
  if (sample_type > k_quant_max_sample_type) return 1;
  if (flags > (k_quant_clamp_nonnegative | k_quant_integer_mode)) return 1;
  if (!step_is_normal(step)) return 1;
  const bool is_float = sample_type >= k_quant_float16;
  const bool integer_mode = (flags & k_quant_integer_mode) != 0;
  if (!is_float && !integer_mode) return 1;
  if (is_float && integer_mode && std::floor(step) != step) return 1;

  const bool clamp = (flags & k_quant_clamp_nonnegative) != 0;
  // True means the output is done. Integer samples have to end here, since the switch below treats
  // whatever is not float16 or float32 as float64.
  if (quant_decode_unscaled(dst, src, sample_type, count, flags, clamp)) return 0;
  const double hi = quant_float_max(sample_type);
  const double lo = clamp ? 0.0 : -hi;
  switch (sample_type) {
    case k_quant_float16:
      scaled<int16_t, uint16_t>(dst, src, count, step, lo, hi,
                                [](double r) { return float_to_half(static_cast<float>(r)); });
      break;
    case k_quant_float32:
      scaled<int32_t, float>(dst, src, count, step, lo, hi,
                             [](double r) { return static_cast<float>(r); });
      break;
    default:
      scaled<int64_t, double>(dst, src, count, step, lo, hi, [](double r) { return r; });
      break;
  }
  return 0;
}
