// tolvi.lossless.planar: residuals in, samples out, R from a 4-byte header.
#include "common/row_predictor.hpp"
#include "decoders.h"
#include "planar/planar.h"

extern "C" ZL_Report DI_tolvi_planar(ZL_Decoder* dictx,
                                     const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  TOLVI_ROW_PREDICTOR_BODY(dictx, ins, planar_decode);
}
