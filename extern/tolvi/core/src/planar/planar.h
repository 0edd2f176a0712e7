/* planar: each sample predicted by W + N - NW. */
#ifndef TOLVI_PLANAR_H
#define TOLVI_PLANAR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds n samples of `width` bytes (rows of row_len) from their residuals:
 * p = W + N - NW + r, wrapping, absent neighbours 0.
 * out and in are distinct buffers of n * width bytes, aligned to the width.
 * Returns 0, or 1 when row_len, n or width is not accepted (then nothing is
 * written). */
int planar_decode(void* out, const void* in, size_t row_len, size_t n, size_t width);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_PLANAR_H */
