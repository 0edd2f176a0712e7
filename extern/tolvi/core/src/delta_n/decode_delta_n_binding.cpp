// tolvi.lossless.delta_n: residuals in, samples out, R from a 4-byte header.
#include "common/row_predictor.hpp"
#include "decoders.h"
#include "delta_n/delta_n.h"

extern "C" ZL_Report DI_tolvi_delta_n(ZL_Decoder* dictx,
                                      const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  TOLVI_ROW_PREDICTOR_BODY(dictx, ins, delta_n_decode);
}
