// Float quantization join: the high bits of each latent (prim) with its k
// low bits (sec), low bits stored complemented for negative values.
#pragma once

#include <cstdint>

// Returns 1 at once, writing nothing, for a width other than 4 and 8 or a k
// outside 1 to 23 (width 4) or 1 to 52 (width 8). Otherwise writes all n
// elements and returns 1 when any sec element is 2^k or more.
int floatquant_join(void* dst, const void* prim, const void* sec, uint64_t n, uint64_t width,
                    unsigned k);
