/* med: each sample predicted by the median edge detector of W, N and NW. */
#ifndef TOLVI_MED_H
#define TOLVI_MED_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds n samples of `width` bytes (rows of row_len) from their residuals:
 * p = MED(W, N, NW) + r, compared unsigned, absent neighbours 0.
 * out and in are distinct buffers of n * width bytes, aligned to the width.
 * Returns 0, or 1 when row_len, n or width is not accepted (then nothing is
 * written). */
int med_decode(void* out, const void* in, size_t row_len, size_t n, size_t width);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_MED_H */
