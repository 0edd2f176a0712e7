// "tolvi.lossy.quant_sqrt": samples quantized in the square-root domain.
#include <cassert>
#include <cfloat>
#include <cmath>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "quant_sqrt/quant_sqrt.h"

// Reads two doubles after the two leading bytes, hence the 18-byte header. quant_sqrt_decode
// checks the same parameter rules again, so the two sets must stay in step.
extern "C" ZL_Report DI_tolvi_quant_sqrt(ZL_Decoder* dictx,
                                         const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr);
  const ZL_Input* in = ins[0];

  // Header: sample_type, flags, step (f64), offset (f64).
  const uint8_t* h = quant_header(dictx, in, 18, quant_sqrt_width);
  if (h == nullptr) return tolvi_corruption();
  const uint8_t sample_type = h[0];
  const size_t width = ZL_Input_eltWidth(in);
  const QuantParams params{h[1], tolvi_load_f64(h + 2), tolvi_load_f64(h + 10)};
  const uint8_t all_flags =
      k_quant_clamp_nonnegative | k_quant_integer_mode | k_quant_single_precision;
  if (params.flags > all_flags) return tolvi_corruption();
  // Infinity would pass both comparisons that follow, so it needs its own test.
  if (!std::isfinite(params.step)) return tolvi_corruption();
  if (!(params.step > 0.0)) return tolvi_corruption();
  // step^2 must stay normal.
  if (!(params.step * params.step >= DBL_MIN)) return tolvi_corruption();
  // The kernel takes the square root of the type's maximum plus the offset; a non-negative offset
  // keeps that argument positive.
  if (!std::isfinite(params.offset) || params.offset < 0.0) return tolvi_corruption();
  // Flag values above 3 are left to float32; the kernel states its rule through
  // k_quant_single_precision.
  if (sample_type != k_quant_float32 && params.flags > 3) return tolvi_corruption();
  // Integer samples are never dequantized through the square, so they must come in integer mode.
  if (sample_type < k_quant_float16 && (params.flags & k_quant_integer_mode) == 0) {
    return tolvi_corruption();
  }

  const size_t n = ZL_Input_numElts(in);
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      quant_sqrt_decode(ZL_Output_ptr(out), ZL_Input_ptr(in), &params, sample_type, n));
}
