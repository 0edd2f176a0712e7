// "tolvi.lossless.nodata": values where the mask is set, the nodata value of
// the header elsewhere.
#include <cassert>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "nodata/nodata.h"

extern "C" ZL_Report DI_tolvi_nodata(ZL_Decoder* dictx,
                                     const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr && ins[1] != nullptr);
  const ZL_Input* vals = ins[0];
  const ZL_Input* mask = ins[1];

  const size_t width = ZL_Input_eltWidth(vals);
  if (!tolvi_integer_width(width)) return tolvi_corruption();
  if (ZL_Input_eltWidth(mask) != 1) return tolvi_corruption();
  const uint8_t* header = tolvi_codec_header(dictx, width);
  if (header == nullptr) return tolvi_corruption();
  // Unlike the other codecs, an empty stream is refused.
  const size_t n = ZL_Input_numElts(vals);
  if (n == 0) return tolvi_corruption();
  if (ZL_Input_numElts(mask) != n) return tolvi_corruption();
  const uint64_t nodata = tolvi_load_le(header, width);

  // The kernel cannot fail.
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      (nodata_restore(ZL_Output_ptr(out), ZL_Input_ptr(vals),
                      static_cast<const uint8_t*>(ZL_Input_ptr(mask)), n, width, nodata),
       0));
}
