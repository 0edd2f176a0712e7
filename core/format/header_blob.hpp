// The header blob: the compact binary index of one container file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mavo {

inline constexpr size_t k_blob_fixed_size = 26;
inline constexpr uint32_t k_blob_magic = 0x62657264;  // "dreb"
inline constexpr uint16_t k_blob_version = 1;

enum class ParseError : int {
  blob_too_short = 0,
  bad_magic = 1,
  bad_version = 2,
  bad_bits_per_sample = 3,
  bad_sample_format = 4,
  bad_dimensions = 5,
  size_mismatch = 6,
  tile_count_overflow = 7,
  tile_bytes_overflow = 8,
  zero_tile_size = 9,
  offset_overflow = 10,
};

struct Header {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t tile_width = 0;
  uint16_t tile_height = 0;
  uint16_t band_count = 0;
  uint8_t bits_per_sample = 0;
  uint8_t sample_format = 0;
  uint64_t first_tile_offset = 0;
  uint32_t tiles_x = 0;
  uint32_t tiles_y = 0;
  uint32_t tile_count = 0;
  uint64_t bytes_per_sample = 0;
  uint64_t tile_bytes = 0;
  int32_t gdal_type = 0;
  int32_t dtype = 0;
  // Declared sizes first so that the offsets are released first.
  std::vector<uint32_t> tile_sizes;
  std::vector<uint64_t> tile_offsets;
};

// Checks a blob and builds its Header. Lets only std::bad_alloc through.
MAVO_API std::expected<Header, ParseError> parse_blob(std::span<const uint8_t> blob);

// Static text of a parse error; "unknown parse error" for any other value.
MAVO_API std::string_view describe(ParseError error) noexcept;

}  // namespace mavo
