/*
 * Handles the samples that need no codec mapping. quant_decode_unscaled routes integer types to
 * quant_copy_integers and float types in integer mode to quant_integers_to_float. For other float
 * input it returns false with dst untouched, so the caller can still run its own mapping.
 */
#include "common/quant_params.hpp"

#include <cfloat>
#include <cstring>
#include <type_traits>

#include "common/block_map.hpp"

// Indexed directly by sample type, so the type must be at most 10 before the lookup.
const uint8_t k_quant_sample_widths[11] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8};

namespace {

template <class S>
void clamp_signed(void* dst, const void* src, uint64_t count) {
  tolvi_map1<S, S>(dst, src, count, [](S q) { return q < 0 ? S{0} : q; });
}

// S is as wide as Out, so element i keeps its byte offset; clamping comes before convert, on the
// integer.
template <class S, class Out, class Convert>
void to_float(void* dst, const void* src, uint64_t count, bool clamp, Convert convert) {
  // Tested once out here, so neither loop carries the test per element.
  if (clamp) {
    tolvi_map1<Out, S>(dst, src, count, [&](S q) { return convert(q < 0 ? S{0} : q); });
  } else {
    tolvi_map1<Out, S>(dst, src, count, [&](S q) { return convert(q); });
  }
}

}  // namespace

double quant_float_max(uint8_t sample_type) {
  switch (sample_type) {
    case k_quant_float16:
      return 65504.0;
    case k_quant_float32:
      return static_cast<double>(FLT_MAX);
    default:
      return DBL_MAX;
  }
}

void quant_copy_integers(void* dst, const void* src, uint8_t sample_type, uint64_t count,
                         bool clamp) {
  if (count == 0 || sample_type > 7) return;
  // Unsigned types have nothing below zero, so clamp changes nothing and a plain copy serves them
  // too.
  if (!clamp || sample_type < 4) {
    std::memcpy(dst, src, count * k_quant_sample_widths[sample_type]);
    return;
  }
  switch (sample_type) {
    case 4:
      clamp_signed<int8_t>(dst, src, count);
      break;
    case 5:
      clamp_signed<int16_t>(dst, src, count);
      break;
    case 6:
      clamp_signed<int32_t>(dst, src, count);
      break;
    // Only type 7 gets here: larger types have returned and those below 4 were copied.
    default:
      clamp_signed<int64_t>(dst, src, count);
      break;
  }
}

bool quant_decode_unscaled(void* dst, const void* src, uint8_t sample_type, uint64_t count,
                           uint8_t flags, bool clamp_integers) {
  if (count == 0) return true;
  if (sample_type < k_quant_float16) {
    quant_copy_integers(dst, src, sample_type, count, clamp_integers);
    return true;
  }
  // A count of 0 has already returned true, even without the integer-mode flag.
  if ((flags & k_quant_integer_mode) == 0) return false;
  quant_integers_to_float(dst, src, sample_type, count, (flags & k_quant_clamp_nonnegative) != 0);
  return true;
}

void quant_integers_to_float(void* dst, const void* src, uint8_t sample_type, uint64_t count,
                             bool clamp) {
  switch (sample_type) {
    case k_quant_float16:
      // int16 is exact in float32; the rounding to float16 is float_to_half's.
      to_float<int16_t, uint16_t>(dst, src, count, clamp,
                                  [](int16_t q) { return float_to_half(static_cast<float>(q)); });
      break;
    case k_quant_float32:
      // Not exact beyond 2^24: 16777217 has no float32 value and becomes 16777216 under the
      // default rounding.
      to_float<int32_t, float>(dst, src, count, clamp,
                               [](int32_t q) { return static_cast<float>(q); });
      break;
    case k_quant_float64:
      to_float<int64_t, double>(dst, src, count, clamp,
                                [](int64_t q) { return static_cast<double>(q); });
      break;
    default:
      break;
  }
}
