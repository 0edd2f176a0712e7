/*
 * Maps signed indices to samples spaced evenly in the base-2 logarithm. quant_log_decode validates
 * the parameters, lets quant_decode_unscaled take the calls it handles, and passes the rest to
 * decode_log with the constants of the float type. decode_log evaluates qlog_from_index either
 * once per index in the occupied range, through a temporary table, or once per element. Both paths
 * apply the same function and store step, so the choice changes speed and not results.
 */
#include "quant_log/quant_log.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "common/block_map.hpp"

// The arithmetic below is specified operation by operation: every product
// and sum rounds on its own (ISO mode leaves floating-point contraction off).

namespace {

constexpr double k_ln2 = 0.6931471805599453;

// 1/k! for k = 0..13; each k! is exact in a double, so one division gives
// the nearest double.
constexpr double inverse_factorial(int k) {
  double f = 1.0;
  for (int i = 2; i <= k; ++i) f *= i;
  return 1.0 / f;
}

// Builds 2^n by writing the biased exponent field directly, for example n = 3 gives field 1026 and
// the value 8.0. Valid for n from -1022 to 1023 only; outside that the field no longer encodes a
// normal number.
double pow2(int64_t n) { return std::bit_cast<double>(static_cast<uint64_t>(n + 1023) << 52); }

// Per float type: the exponent of the smallest subnormal, the table limit.
struct LogType {
  double e0;
  uint64_t table_limit;
};

// The limit is the largest span, so a table has one entry more: 32768 x 2, 16384 x 4 or 8192 x 8
// bytes, 64 KiB at most for each type.
LogType log_type(uint8_t sample_type) {
  switch (sample_type) {
    case k_quant_float16:
      return {-24.0, 32767};
    case k_quant_float32:
      return {-149.0, 16383};
    default:
      return {-1074.0, 8191};
  }
}

template <class S, class Out, class Store>
void decode_log(void* dst, const void* src, uint64_t count, double e0, double step, double lo,
                double hi, uint64_t table_limit, Store store) {
  // The span of the indices decides whether a table pays.
  S mn = tolvi_load<S>(src, 0);
  S mx = mn;
  for (uint64_t i = 0; i < count; ++i) {
    const S q = tolvi_load<S>(src, i);
    mn = q < mn ? q : mn;
    mx = q > mx ? q : mx;
  }
  // Unsigned subtraction avoids signed overflow at the extremes of int64_t: mn = -2 and mx = 3
  // give 5.
  const uint64_t span = static_cast<uint64_t>(mx) - static_cast<uint64_t>(mn);
  Out* table = nullptr;
  if (span <= table_limit) table = static_cast<Out*>(std::malloc((span + 1) * sizeof(Out)));
  if (table != nullptr) {
    for (uint64_t i = 0; i <= span; ++i) {
      // The sum wraps back to the signed index: mn = -2 with i = 1 gives -1. The lookup below uses
      // the inverse subtraction.
      const auto q = static_cast<int64_t>(static_cast<uint64_t>(mn) + i);
      table[i] = store(qlog_from_index(q, e0, step, lo, hi));
    }
    tolvi_map1<Out, S>(dst, src, count, [table, mn](S q) {
      return table[static_cast<uint64_t>(q) - static_cast<uint64_t>(mn)];
    });
    std::free(table);
    return;
  }
  // A wide span, or no memory for the table: evaluate every element.
  tolvi_map1<Out, S>(dst, src, count,
                     [=](S q) { return store(qlog_from_index(q, e0, step, lo, hi)); });
}

}  // namespace

size_t quant_log_width(uint8_t sample_type) {
  return sample_type <= k_quant_max_sample_type ? k_quant_sample_widths[sample_type] : 0;
}

// Splits the exponent x into a whole part n and a remainder, takes e^t for the remainder by a
// polynomial, then scales by 2^n. For float16 with step 0.5, index -5 gives x = 4 x 0.5 - 24 =
// -22, so the result is -2^-22.
double qlog_from_index(int64_t q, double e0, double step, double lo, double hi) {
  if (q == 0) return 0.0;
  // The magnitude as unsigned: the most negative index has magnitude 2^63.
  const uint64_t mag = q < 0 ? uint64_t{0} - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
  const double a = static_cast<double>(mag);
  const double x = ((a - 1.0) * step) + e0;
  double p;
  // Results this large exceed every float type and end at hi or lo. Leaving early also keeps an
  // infinite x away from the integer conversion below.
  if (x >= 1024.0) {
    p = HUGE_VAL;
  } else {
    // Halves away from zero.
    const double n = x >= 0.0 ? std::trunc(x + 0.5) : -std::trunc(0.5 - x);
    // x - n lies within -0.5 to 0.5, which keeps t small enough for the short series: x = -22.3
    // gives n = -22 and a remainder of -0.3.
    const double t = (x - n) * k_ln2;
    // Horner evaluation of the series for e^t, from the t^13 term down to the constant. Regrouping
    // the steps would change the rounding.
    p = inverse_factorial(13);
    p = p * t + inverse_factorial(12);
    p = p * t + inverse_factorial(11);
    p = p * t + inverse_factorial(10);
    p = p * t + inverse_factorial(9);
    p = p * t + inverse_factorial(8);
    p = p * t + inverse_factorial(7);
    p = p * t + inverse_factorial(6);
    p = p * t + inverse_factorial(5);
    p = p * t + inverse_factorial(4);
    p = p * t + inverse_factorial(3);
    p = p * t + inverse_factorial(2);
    p = p * t + 1.0;
    p = p * t + 1.0;
    auto e = static_cast<int64_t>(n);
    // x from 1023.5 up to 1024 rounds to n = 1024, one beyond what pow2 can encode, so the scaling
    // is split into 2^1023 and 2^1.
    while (e >= 1024) {
      p *= pow2(1023);
      e -= 1023;
    }
    // Subnormal results need two factors as well: n = -1074 becomes 2^-1022 times 2^-52.
    while (e < -1022) {
      p *= pow2(-1022);
      e += 1022;
    }
    p *= pow2(e);
  }
  // The sign goes on before the clamp, so with lo = 0 negative indices give 0.
  const double g = q < 0 ? -p : p;
  double r = g > hi ? hi : g;
  r = g < lo ? lo : r;
  return r;
}

int quant_log_decode(void* dst, const void* src, const QuantParams* params, uint8_t sample_type,
                     uint64_t count) {
  if (params == nullptr) return 1;
  const uint8_t flags = params->flags;
  const double step = params->step;
  if (sample_type > k_quant_max_sample_type) return 1;
  if (!(step > 0.0) || !(step <= DBL_MAX)) return 1;
  if (flags > (k_quant_clamp_nonnegative | k_quant_integer_mode)) return 1;
  const bool is_float = sample_type >= k_quant_float16;
  const bool integer_mode = (flags & k_quant_integer_mode) != 0;
  if (!is_float && !integer_mode) return 1;

  const bool clamp = (flags & k_quant_clamp_nonnegative) != 0;
  // Has to take the integer sample types, because log_type and the switch below treat them as
  // float64.
  if (quant_decode_unscaled(dst, src, sample_type, count, flags, clamp)) return 0;
  const LogType t = log_type(sample_type);
  const double hi = quant_float_max(sample_type);
  const double lo = clamp ? 0.0 : -hi;
  switch (sample_type) {
    case k_quant_float16:
      decode_log<int16_t, uint16_t>(dst, src, count, t.e0, step, lo, hi, t.table_limit,
                                    [](double v) { return float_to_half(static_cast<float>(v)); });
      break;
    case k_quant_float32:
      decode_log<int32_t, float>(dst, src, count, t.e0, step, lo, hi, t.table_limit,
                                 [](double v) { return static_cast<float>(v); });
      break;
    default:
      decode_log<int64_t, double>(dst, src, count, t.e0, step, lo, hi, t.table_limit,
                                  [](double v) { return v; });
      break;
  }
  return 0;
}
