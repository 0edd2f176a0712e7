/* delta_n: each sample predicted by the one above. */
#ifndef TOLVI_DELTA_N_H
#define TOLVI_DELTA_N_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds n samples of `width` bytes (rows of row_len) from their residuals:
 * row 0 is its residuals, every later sample the one above plus its residual.
 * out and in are distinct buffers of n * width bytes, aligned to the width.
 * Returns 0, or 1 when row_len, n or width is not accepted (then nothing is
 * written). */
int delta_n_decode(void* out, const void* in, size_t row_len, size_t n, size_t width);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_DELTA_N_H */
