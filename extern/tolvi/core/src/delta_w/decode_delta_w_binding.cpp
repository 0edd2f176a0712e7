// tolvi.lossless.delta_w: residuals in, samples out, R from a 4-byte header.
#include "common/row_predictor.hpp"
#include "decoders.h"
#include "delta_w/delta_w.h"

extern "C" ZL_Report DI_tolvi_delta_w(ZL_Decoder* dictx,
                                      const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  TOLVI_ROW_PREDICTOR_BODY(dictx, ins, delta_w_decode);
}
