// What a container file is written from, and the plan of its directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mavo {

// Borrows transform and srs; both must outlive the call they are given to.
struct WriteDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t tile_size = 0;
  uint16_t samples_per_pixel = 0;
  int32_t dtype = 0;  // a mavo_dtype code
  // Null, or a, b, c, d, e, f with x = a*col + b*row + c, y = d*col + e*row + f.
  const double* transform = nullptr;
  std::string_view srs;  // non-empty exactly when transform is given
  bool pixel_is_point = false;
  uint32_t alignment = 0;  // 0: tiles follow the directory directly
};

// The tile grid of a valid description.
struct Grid {
  uint32_t tiles_x = 0;
  uint32_t tiles_y = 0;
  uint64_t tile_count = 0;  // all bands; below 2^32
  uint8_t sample_format = 0;
  uint8_t bits_per_sample = 0;
};

// TIFF field types the writer uses.
inline constexpr uint16_t k_type_ascii = 2;
inline constexpr uint16_t k_type_short = 3;
inline constexpr uint16_t k_type_long = 4;
inline constexpr uint16_t k_type_double = 12;
inline constexpr uint16_t k_type_long8 = 16;

// One planned directory entry; payload holds the values little-endian.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint64_t count = 0;
  std::vector<uint8_t> payload;
};

// Bytes per value of a writer field type; 0 for any other type.
size_t element_size(uint16_t type) noexcept;

struct Layout {
  std::vector<Entry> entries;           // ascending tag order
  std::vector<uint64_t> value_offsets;  // per entry; 0 when the value is inline
  uint64_t first_tile_offset = 0;
};

Result<Grid> grid_of(const WriteDesc& desc);

Entry pack(uint16_t tag, uint16_t type, std::span<const uint32_t> values);
Entry pack(uint16_t tag, uint16_t type, std::span<const uint16_t> values);
Entry pack(uint16_t tag, uint16_t type, std::span<const double> values);

// Gives every value of more than 8 bytes its offset after the directory and
// sets first_tile_offset, raised to a multiple of alignment when non-zero.
Status place_values(Layout& layout, uint32_t alignment);

// tile_sizes: one per tile in TIFF (band-major) order. Lets exceptions pass.
Result<Layout> plan(const WriteDesc& desc, const Grid& grid, std::span<const uint32_t> tile_sizes);

// Where write_file would start the tile data for this description.
MAVO_API Result<uint64_t> base_offset(const WriteDesc& desc) noexcept;

}  // namespace mavo
