// Encoding a header blob from the values of a container file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mavo {

struct BlobFields {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t tile_width = 0;
  uint16_t tile_height = 0;
  uint16_t band_count = 0;
  uint8_t bits_per_sample = 0;
  uint8_t sample_format = 0;
  uint32_t first_tile_offset = 0;
};

// 26 + 4 * sizes bytes; sizes in storage order. Throws std::bad_alloc.
std::vector<uint8_t> encode_blob(const BlobFields& fields, std::span<const uint32_t> sizes);

}  // namespace mavo
