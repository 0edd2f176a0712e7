/* wp_static: each sample predicted by W plus a weighted, rounded and shifted
 * sum of N, NW, NE and NN with four fixed weights. */
#ifndef TOLVI_WP_STATIC_H
#define TOLVI_WP_STATIC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds n samples of `width` bytes (rows of row_len) from their residuals:
 * p = W + ((K + w0*N + w1*NW + w2*NE + w3*NN) >> shift) + r, wrapping at the
 * width, K = 2^(shift-1) (0 for shift 0), absent neighbours left out and row 0
 * the running sum of its residuals. out and in are distinct buffers of
 * n * width bytes, aligned to the width. Returns 0, or 1 when row_len, n,
 * width or shift is not accepted (then nothing is written). */
int wp_static_decode(void* out, const void* in, size_t row_len, size_t n, size_t width, int16_t w0,
                     int16_t w1, int16_t w2, int16_t w3, unsigned shift);

#ifdef __cplusplus
}
#endif

#endif /* TOLVI_WP_STATIC_H */
