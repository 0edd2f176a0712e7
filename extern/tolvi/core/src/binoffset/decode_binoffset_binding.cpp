// "tolvi.lossless.pco_binoffset": offsets added to the lower bounds of the
// bins that a second stream names.
#include <cassert>

#include "binoffset/binoffset.h"
#include "common/binding_support.hpp"
#include "decoders.h"

extern "C" ZL_Report DI_tolvi_binoffset(ZL_Decoder* dictx,
                                        const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr && ins[1] != nullptr);
  const ZL_Input* bins = ins[0];
  const ZL_Input* offs = ins[1];

  if (ZL_Input_eltWidth(bins) != 1) return tolvi_corruption();
  const size_t width = ZL_Input_eltWidth(offs);
  if (!tolvi_integer_width(width)) return tolvi_corruption();
  const size_t n = ZL_Input_numElts(offs);
  if (ZL_Input_numElts(bins) != n) return tolvi_corruption();

  // Header: bin_count, then per bin `lower` (width bytes) and `offset_bits`.
  const ZL_RBuffer header = ZL_Decoder_getCodecHeader(dictx);
  const auto* h = static_cast<const uint8_t*>(header.start);
  if (header.size == 0) return tolvi_corruption();
  const uint32_t bin_count = h[0];
  if (bin_count == 0) return tolvi_corruption();
  if (header.size != 1 + bin_count * (width + 1)) return tolvi_corruption();

  // 256 entries so that every bin byte indexes them; unused bins stay zero.
  uint64_t lower[256] = {};
  uint8_t offset_bits[256] = {};
  for (uint32_t i = 0; i < bin_count; ++i) {
    const uint8_t* rec = h + 1 + i * (width + 1);
    lower[i] = tolvi_load_le(rec, width);
    offset_bits[i] = rec[width];
    if (offset_bits[i] > 8 * width) return tolvi_corruption();
  }

  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      binoffset_join_table(ZL_Output_ptr(out), static_cast<const uint8_t*>(ZL_Input_ptr(bins)),
                           ZL_Input_ptr(offs), n, width, lower, offset_bits, bin_count));
}
