// Integer-multiplier join: each element is an adjustment plus a multiplier
// times a base.
#pragma once

#include <cstdint>

// dst[j] = adjs[j] + mults[j] * base modulo 2^(8 width). Returns 1 at once
// for base below 2 or a width other than 1, 2, 4 and 8; returns 1, with
// every element written, when an adjustment is not below base (compared at
// the element width).
int intmult_join(void* dst, const void* mults, const void* adjs, uint64_t n, uint64_t width,
                 uint64_t base);
