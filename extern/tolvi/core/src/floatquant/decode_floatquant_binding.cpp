// "tolvi.lossless.pco_floatquant": high and low latent bits of floats.
#include <cassert>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "floatquant/floatquant.h"

extern "C" ZL_Report DI_tolvi_floatquant(ZL_Decoder* dictx,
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
  if (header.size != 1) return tolvi_corruption();
  const unsigned k = static_cast<const uint8_t*>(header.start)[0];
  if (k == 0) return tolvi_corruption();
  if (k > (width == 4 ? 23u : 52u)) return tolvi_corruption();

  ZL_Output* out = ZL_Decoder_create1OutStream(dictx, n, width);
  ZL_ERR_IF_NULL(out, allocation);
  if (floatquant_join(ZL_Output_ptr(out), ZL_Input_ptr(prim), ZL_Input_ptr(sec), n, width, k) !=
      0) {
    return tolvi_corruption();
  }
  ZL_ERR_IF_ERR(ZL_Output_commit(out, n));
  return ZL_returnSuccess();
}
