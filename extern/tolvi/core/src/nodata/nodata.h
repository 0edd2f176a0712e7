// Nodata restore: a validity mask selects between the values and a fixed
// nodata value.
#pragma once

#include <cstdint>

// dst[j] = vals[j] where mask[j] is non-zero, else the low 8 width bits of
// nodata. Writes nothing for a width other than 1, 2, 4 and 8.
void nodata_restore(void* dst, const void* vals, const uint8_t* mask, uint64_t n, uint64_t width,
                    uint64_t nodata);
