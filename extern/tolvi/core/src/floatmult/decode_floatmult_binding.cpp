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

  const size_t width = ZL_Input_eltWidth(prim);
  if (ZL_Input_eltWidth(sec) != width) return tolvi_corruption();
  if (width != 4 && width != 8) return tolvi_corruption();
  const size_t n = ZL_Input_numElts(prim);
  if (ZL_Input_numElts(sec) != n) return tolvi_corruption();

  const ZL_RBuffer header = ZL_Decoder_getCodecHeader(dictx);
  if (header.size != 8) return tolvi_corruption();
  const double base = tolvi_load_f64(static_cast<const uint8_t*>(header.start));
  // Zero of either sign and NaN are refused; infinities are accepted.
  if (!(base < 0.0 || base > 0.0)) return tolvi_corruption();

  ZL_Output* out = ZL_Decoder_create1OutStream(dictx, n, width);
  ZL_ERR_IF_NULL(out, allocation);
  if (floatmult_join(ZL_Output_ptr(out), ZL_Input_ptr(prim), ZL_Input_ptr(sec), n, width, base) !=
      0) {
    return tolvi_corruption();
  }
  ZL_ERR_IF_ERR(ZL_Output_commit(out, n));
  return ZL_returnSuccess();
}
