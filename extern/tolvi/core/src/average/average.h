/* average: each sample predicted by floor((W + N) / 2). */
#ifndef TOLVI_AVERAGE_H
#define TOLVI_AVERAGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds n samples of `width` bytes (rows of row_len) from their residuals:
 * p = floor((W + N) / 2) + r, absent neighbours 0. Uses a per-call heap
 * scratch of 2 * row_len * width bytes when it can get one.
 * out and in are distinct buffers of n * width bytes, aligned to the width.
 * Returns 0, or 1 when row_len, n or width is not accepted (then nothing is
 * written). */
int average_decode(void* out, const void* in, size_t row_len, size_t n, size_t width);

/* The same result without the scratch: the path taken when it cannot be
 * allocated. */
int average_decode_without_scratch(void* out, const void* in, size_t row_len, size_t n,
                                   size_t width);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_AVERAGE_H */
