/* tolvi: raster codecs registered as custom OpenZL typed decoders. */
#ifndef TOLVI_H
#define TOLVI_H

#include <openzl/openzl.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the fifteen decoders on dctx, in table order. Returns the first
 * failing registration's report unchanged. */
ZL_Report tolvi_register_decoders(ZL_DCtx* dctx);

/* 1 when ctid lies in the codec library's block 0x72d700..0x72d7ff. */
int tolvi_owns_ctid(uint32_t ctid);

/* 1 when ctid lies in the lossy sub-block 0x72d780..0x72d7ff. */
int tolvi_ctid_is_lossy(uint32_t ctid);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_H */
