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

  const size_t width = tolvi_paired_width(prim, sec, tolvi_float_width);
  if (width == 0) return tolvi_corruption();
  const size_t n = ZL_Input_numElts(prim);

  const uint8_t* header = tolvi_codec_header(dictx, 1);
  if (header == nullptr) return tolvi_corruption();
  const unsigned k = header[0];
  // With k = 0 the second input would have no bits to contribute.
  if (k == 0) return tolvi_corruption();
  // The limits are the mantissa widths of float and double, and the kernel checks the same ones.
  if (k > (width == 4 ? 23u : 52u)) return tolvi_corruption();

  // Values in sec are checked only while joining: with k = 3, an element of 8 makes the kernel
  // return 1 after writing all n elements.
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      floatquant_join(ZL_Output_ptr(out), ZL_Input_ptr(prim), ZL_Input_ptr(sec), n, width, k));
}
