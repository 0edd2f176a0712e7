/* The decode callbacks of the codec table, one per codec. */
#ifndef TOLVI_DECODERS_H
#define TOLVI_DECODERS_H

#include <openzl/openzl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pastes the short name into the symbol, so med declares DI_tolvi_med. The semicolon is part of
   the macro, which is why the entries below have none. */
#define TOLVI_DECODER(short_name) \
  ZL_Report DI_tolvi_##short_name(ZL_Decoder* dictx, const ZL_Input* ins[]) ZL_NOEXCEPT_FUNC_PTR;

/* Each entry must match the name its binding defines, as DI_tolvi_delta_w does. */
TOLVI_DECODER(delta_w)
TOLVI_DECODER(delta_n)
TOLVI_DECODER(planar)
TOLVI_DECODER(med)
TOLVI_DECODER(average)
TOLVI_DECODER(wp_static)
TOLVI_DECODER(deinterleave)
TOLVI_DECODER(binoffset)
TOLVI_DECODER(intmult)
TOLVI_DECODER(floatquant)
TOLVI_DECODER(floatmult)
TOLVI_DECODER(nodata)
TOLVI_DECODER(quant_linear)
TOLVI_DECODER(quant_log)
TOLVI_DECODER(quant_sqrt)

#undef TOLVI_DECODER

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_DECODERS_H */
