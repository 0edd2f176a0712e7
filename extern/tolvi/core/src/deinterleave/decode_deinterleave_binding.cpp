// "tolvi.lossless.deinterleave": even and odd positions back into one stream.
#include <cassert>

#include "common/binding_support.hpp"
#include "decoders.h"
#include "deinterleave/deinterleave.h"

extern "C" ZL_Report DI_tolvi_deinterleave(ZL_Decoder* dictx,
                                           const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);
  assert(ins != nullptr && ins[0] != nullptr && ins[1] != nullptr);
  const ZL_Input* s0 = ins[0];
  const ZL_Input* s1 = ins[1];

  const size_t width = ZL_Input_eltWidth(s0);
  if (ZL_Input_eltWidth(s1) != width) return tolvi_corruption();
  const size_t n0 = ZL_Input_numElts(s0);
  const size_t n1 = ZL_Input_numElts(s1);
  // s0 carries the extra element of an odd total, never s1.
  if (n0 != n1 && !(n0 > n1 && n0 - n1 == 1)) return tolvi_corruption();
  // No codec header: whatever the frame stores there is ignored.

  const size_t n = n0 + n1;
  // The kernel cannot fail.
  TOLVI_DECODE_INTO_OUT(
      dictx, n, width,
      (deinterleave_join(ZL_Output_ptr(out), ZL_Input_ptr(s0), ZL_Input_ptr(s1), n, width), 0));
}
