// Tile planning: one decode task per overlapped tile and selected band.
#pragma once

#include <cpl_vsi_virtual.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/format/header_blob.hpp"
#include "core/read/file_reader.hpp"
#include "core/result.hpp"

namespace mavo {

// One band of one tile: where its frame lies, what it decodes to and where
// the decoded samples go. Holds plain pointers only.
struct TileTask {
  FileReader* reader = nullptr;
  uint64_t file_offset = 0;
  uint32_t compressed_size = 0;
  // Samples per decoded row: the tile width cropped at the image edge.
  uint32_t row_pitch = 0;
  // Bytes the frame must decode to; also the decoder's capacity.
  uint64_t decoded_size = 0;
  // Non-null: decode straight here, rows back to back.
  uint8_t* direct_dst = nullptr;
  // Otherwise: the overlap of tile and window, copied from a scratch tile.
  uint8_t* copy_dst = nullptr;
  uint32_t src_col = 0;
  uint32_t src_row = 0;
  uint32_t cols = 0;
  uint32_t rows = 0;
  int64_t dst_row_stride = 0;
  int64_t dst_col_stride = 0;
  // 1-based file number in a stack read (named by tile messages), else 0.
  uint32_t image_number = 0;
};

struct TileSpec {
  uint16_t tile_width = 0;
  uint16_t tile_height = 0;
  uint8_t bytes_per_sample = 0;
  // Packed size of one full single-band tile.
  uint64_t tile_bytes = 0;
};

struct Plan {
  std::vector<TileTask> tasks;
  TileSpec tile_spec;
};

// Checks that the tile data lies inside the file; leaves the handle at 0.
MAVO_API Status check_data_fits(const Header& header, VSIVirtualHandle* handle);

MAVO_API TileSpec make_tile_spec(const Header& header) noexcept;

// Plans a window (columns first). dst is where the window's top-left sample
// of the first listed band goes; the strides are in bytes. Checks none of
// its arguments: the window must lie inside the image, the bands in range
// and dst must hold every addressed sample.
MAVO_API Plan build_plan(const Header& header, FileReader* reader, int x_off, int y_off, int x_size,
                         int y_size, uint8_t* dst, std::span<const int> bands, int64_t x_stride,
                         int64_t y_stride, int64_t band_stride);

}  // namespace mavo
