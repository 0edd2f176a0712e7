// "tolvi.lossy.quant_log": samples on a logarithmic scale.
#include <cassert>
#include <cfloat>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "quant_log/quant_log.h"

// Follows the same course as the linear binding but with looser step rules: a step may be
// subnormal, and integer mode does not ask for a whole number. quant_log_decode tests the same
// conditions again.
extern "C" ZL_Report DI_tolvi_quant_log(ZL_Decoder* dictx,
                                        const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr);
  const ZL_Input* in = ins[0];

  // Header: sample_type, flags, step (f64).
  const uint8_t* h = quant_header(dictx, in, 10, quant_log_width);
  if (h == nullptr) return tolvi_corruption();
  const uint8_t sample_type = h[0];
  const size_t width = ZL_Input_eltWidth(in);
  const QuantParams params{h[1], tolvi_load_f64(h + 2), 0.0};
  // Subnormal steps pass here; NaN fails the first test.
  if (!(params.step > 0.0)) return tolvi_corruption();
  // Infinity passes the test above, so it is refused here.
  if (!(params.step <= DBL_MAX)) return tolvi_corruption();
  if (params.flags > (k_quant_clamp_nonnegative | k_quant_integer_mode)) return tolvi_corruption();
  // Integer sample types have no logarithmic form and are accepted in integer mode alone.
  if (sample_type < k_quant_float16 && (params.flags & k_quant_integer_mode) == 0) {
    return tolvi_corruption();
  }

  const size_t n = ZL_Input_numElts(in);
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      quant_log_decode(ZL_Output_ptr(out), ZL_Input_ptr(in), &params, sample_type, n));
}
