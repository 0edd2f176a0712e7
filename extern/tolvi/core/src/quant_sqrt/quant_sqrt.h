// Square-root dequantizer: sample = (step x index)^2 - offset, the unsigned
// index capped at the largest one that still reaches the type's maximum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/quant_params.hpp"

// Element width of a sample type, 0 above 10.
size_t quant_sqrt_width(uint8_t sample_type);

// Decodes count stored integers of the sample type's width from src into
// dst. Returns 1, writing nothing, when params is null or fails the codec's
// header rules; 0 otherwise.
int quant_sqrt_decode(void* dst, const void* src, const QuantParams* params, uint8_t sample_type,
                      uint64_t count);
