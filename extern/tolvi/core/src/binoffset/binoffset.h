// Bin-offset join: each element is its offset plus the lower bound of the
// bin that a one-byte index names.
#pragma once

#include <cstdint>

// dst[j] = offs[j] + lower[bins[j]] modulo 2^(8 width). Both tables have 256
// entries so that any bin byte indexes them. Returns 1, with every element
// written, when a bin index is not below bin_count or an offset does not fit
// its bin's offset_bits; returns 1 at once for bin_count 0 or above 256, an
// offset_bits above 8 width among the first bin_count entries, or a width
// other than 1, 2, 4 and 8.
int binoffset_join_table(void* dst, const uint8_t* bins, const void* offs, uint64_t n,
                         uint64_t width, const uint64_t lower[256], const uint8_t offset_bits[256],
                         uint32_t bin_count);
