// Float multiplier join: a float multiplier (prim, an integer in latent
// form) times a base, its latent then moved by a signed adjustment (sec).
#pragma once

#include <cstdint>

// Width 4 works in single precision with base rounded to float once, width
// 8 in double precision. Returns 1 at once, writing nothing, for any other
// width; otherwise writes all n elements and returns 0.
int floatmult_join(void* dst, const void* prim, const void* sec, uint64_t n, uint64_t width,
                   double base);
