// "tolvi.lossy.quant_linear": sample = step x index.
#include <cassert>
#include <cmath>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "quant_linear/quant_linear.h"

// The header is judged here before the output macro runs, and quant_linear_decode repeats the
// parameter rules, so a rule changed in one place has to change in the other.
extern "C" ZL_Report DI_tolvi_quant_linear(ZL_Decoder* dictx,
                                           const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr);
  const ZL_Input* in = ins[0];

  // Header: sample_type, flags, step (f64).
  const uint8_t* h = quant_header(dictx, in, 10, quant_linear_width);
  if (h == nullptr) return tolvi_corruption();
  const uint8_t sample_type = h[0];
  const size_t width = ZL_Input_eltWidth(in);
  // This codec has no offset, so the third field is a fixed 0.0.
  const QuantParams params{h[1], tolvi_load_f64(h + 2), 0.0};
  if (params.flags > (k_quant_clamp_nonnegative | k_quant_integer_mode)) return tolvi_corruption();
  // Positive, normal and finite, judged on the bit pattern.
  const uint64_t step_bits = tolvi_load_le(h + 2, 8);
  // Zero and subnormals lie below the range. Infinity and NaN lie above it, as does a negative
  // step, because its sign bit is the top bit of the unsigned value.
  if (step_bits < 0x0010000000000000u || step_bits > 0x7FEFFFFFFFFFFFFFu) {
    return tolvi_corruption();
  }
  const bool integer_mode = (params.flags & k_quant_integer_mode) != 0;
  if (sample_type < k_quant_float16 && !integer_mode) return tolvi_corruption();
  // Float samples in integer mode need a whole step: 2.5 is refused because its floor is 2.0.
  if (sample_type >= k_quant_float16 && integer_mode && std::floor(params.step) != params.step) {
    return tolvi_corruption();
  }

  const size_t n = ZL_Input_numElts(in);
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      quant_linear_decode(ZL_Output_ptr(out), ZL_Input_ptr(in), &params, sample_type, n));
}
