// tolvi.lossless.wp_static: residuals in, samples out, R, shift and four
// weights from a 13-byte header.
#include "common/row_predictor.hpp"
#include "decoders.h"
#include "wp_static/wp_static.h"

namespace {

// Narrows through uint16_t so the top bit becomes the sign: bytes FE FF load as 0xFFFE and give
// -2.
int16_t load_i16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(tolvi_load_le(p, 2)));
}

}  // namespace

extern "C" ZL_Report DI_tolvi_wp_static(ZL_Decoder* dictx,
                                        const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr && ZL_Input_type(ins[0]) == ZL_Type_numeric);
  const ZL_Input* in = ins[0];
  const size_t width = ZL_Input_eltWidth(in);
  const size_t n = ZL_Input_numElts(in);
  const uint8_t* header = tolvi_codec_header(dictx, 13);
  if (header == nullptr) return tolvi_corruption();
  // Layout: row length in bytes 0 to 3, shift in byte 4, then four 2-byte weights from byte 5,
  // which makes 13.
  const size_t row_len = static_cast<size_t>(tolvi_load_le(header, 4));
  const unsigned shift = header[4];
  const int16_t w0 = load_i16(header + 5);
  const int16_t w1 = load_i16(header + 7);
  const int16_t w2 = load_i16(header + 9);
  const int16_t w3 = load_i16(header + 11);
  // A shift of 64 or more is undefined on the kernel's 64-bit sums.
  if (shift >= 64) return tolvi_corruption();

  // With n = 0 the kernel is not called, so an empty stream succeeds whatever row length the
  // header holds. Otherwise a non-zero kernel result marks failure.
  TOLVI_DECODE_INTO_OUT(dictx, n, width,
                        n != 0 && wp_static_decode(ZL_Output_ptr(out), ZL_Input_ptr(in), row_len, n,
                                                   width, w0, w1, w2, w3, shift) != 0);
}
