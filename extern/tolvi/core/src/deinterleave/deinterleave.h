// Interleave join: even positions from s0, odd positions from s1.
#pragma once

#include <cstdint>

// dst[2i] = s0[i], dst[2i + 1] = s1[i]; for odd n the last element comes
// from s0. Copies elements of any width; reads ceil(n/2) elements of s0 and
// floor(n/2) of s1.
void deinterleave_join(void* dst, const void* s0, const void* s1, uint64_t n, uint64_t width);
