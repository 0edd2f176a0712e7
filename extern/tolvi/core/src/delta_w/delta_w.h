/* delta_w: each sample predicted by its left neighbour. */
#ifndef TOLVI_DELTA_W_H
#define TOLVI_DELTA_W_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds n samples of `width` bytes (rows of row_len) from their residuals:
 * every row is the running sum of its residuals. out and in are distinct
 * buffers of n * width bytes, aligned to the width. Returns 0, or 1 when
 * row_len, n or width is not accepted (then nothing is written). */
int delta_w_decode(void* out, const void* in, size_t row_len, size_t n, size_t width);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_DELTA_W_H */
