// "tolvi.lossless.pco_intmult": adjustment plus multiplier times a base.
#include <cassert>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "intmult/intmult.h"

extern "C" ZL_Report DI_tolvi_intmult(ZL_Decoder* dictx,
                                      const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr && ins[1] != nullptr);
  const ZL_Input* mults = ins[0];
  const ZL_Input* adjs = ins[1];

  const size_t width = ZL_Input_eltWidth(mults);
  if (ZL_Input_eltWidth(adjs) != width) return tolvi_corruption();
  if (width != 1 && width != 2 && width != 4 && width != 8) return tolvi_corruption();
  const size_t n = ZL_Input_numElts(mults);
  if (ZL_Input_numElts(adjs) != n) return tolvi_corruption();

  const ZL_RBuffer header = ZL_Decoder_getCodecHeader(dictx);
  if (header.size != width) return tolvi_corruption();
  const uint64_t base = tolvi_load_le(static_cast<const uint8_t*>(header.start), width);
  if (base < 2) return tolvi_corruption();

  ZL_Output* out = ZL_Decoder_create1OutStream(dictx, n, width);
  ZL_ERR_IF_NULL(out, allocation);
  if (intmult_join(ZL_Output_ptr(out), ZL_Input_ptr(mults), ZL_Input_ptr(adjs), n, width, base) !=
      0) {
    return tolvi_corruption();
  }
  ZL_ERR_IF_ERR(ZL_Output_commit(out, n));
  return ZL_returnSuccess();
}
