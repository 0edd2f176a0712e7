// "tolvi.lossless.pco_floatmult": float multiplier times a base, adjusted
// in the latent domain.
#include <cassert>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "floatmult/floatmult.h"

extern "C" ZL_Report DI_tolvi_floatmult(ZL_Decoder* dictx,
                                        const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr && ins[1] != nullptr);
  const ZL_Input* prim = ins[0];
  const ZL_Input* sec = ins[1];

  const size_t width = tolvi_paired_width(prim, sec, tolvi_float_width);
  if (width == 0) return tolvi_corruption();
  const size_t n = ZL_Input_numElts(prim);

  const uint8_t* header = tolvi_codec_header(dictx, 8);
  if (header == nullptr) return tolvi_corruption();
  const double base = tolvi_load_f64(header);
  // Zero of either sign and NaN are refused; infinities are accepted.
  if (!(base < 0.0 || base > 0.0)) return tolvi_corruption();

  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      floatmult_join(ZL_Output_ptr(out), ZL_Input_ptr(prim), ZL_Input_ptr(sec), n, width, base));
}
