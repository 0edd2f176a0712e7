// Logarithmic dequantizer: |sample| = 2^(e0 + (|index| - 1) step), where
// 2^e0 is the smallest subnormal of the sample type; the index's sign is
// the sample's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/quant_params.hpp"

// Element width of a sample type, 0 above 10.
size_t quant_log_width(uint8_t sample_type);

// The clamped value of one index, with the library's own exponential.
double qlog_from_index(int64_t q, double e0, double step, double lo, double hi);

// Decodes count stored integers of the sample type's width from src into
// dst. A narrow span of indices is evaluated once per distinct index
// through a table. Returns 1, writing nothing, when params is null or fails
// the codec's header rules; 0 otherwise.
int quant_log_decode(void* dst, const void* src, const QuantParams* params, uint8_t sample_type,
                     uint64_t count);
