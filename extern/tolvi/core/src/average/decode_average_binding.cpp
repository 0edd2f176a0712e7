// tolvi.lossless.average: residuals in, samples out, R from a 4-byte header.
#include "average/average.h"
#include "common/row_predictor.hpp"
#include "decoders.h"

extern "C" ZL_Report DI_tolvi_average(ZL_Decoder* dictx,
                                      const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR {
  TOLVI_ROW_PREDICTOR_BODY(dictx, ins, average_decode);
}
