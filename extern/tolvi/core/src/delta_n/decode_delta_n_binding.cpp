// Placeholder until the codec is built: every frame using it is refused.
#include "decoders.h"

extern "C" ZL_Report DI_tolvi_delta_n(ZL_Decoder* /*dictx*/, const ZL_Input* /*ins*/[]) ZL_NOEXCEPT_FUNC_PTR {
  return ZL_returnError(ZL_ErrorCode_corruption);
}
