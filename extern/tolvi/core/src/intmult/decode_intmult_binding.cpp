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

  const size_t width = tolvi_paired_width(mults, adjs, tolvi_integer_width);
  if (width == 0) return tolvi_corruption();
  const size_t n = ZL_Input_numElts(mults);

  // The header is as long as one element, so the width must be settled first: 2-byte samples carry
  // a 2-byte base.
  const uint8_t* header = tolvi_codec_header(dictx, width);
  if (header == nullptr) return tolvi_corruption();
  const uint64_t base = tolvi_load_le(header, width);
  if (base < 2) return tolvi_corruption();

  // With base 10, multiplier 3 and adjustment 4 give 34. An adjustment of 10 or more makes the
  // kernel return 1.
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      intmult_join(ZL_Output_ptr(out), ZL_Input_ptr(mults), ZL_Input_ptr(adjs), n, width, base));
}
