/*
 * Turns a pixel window and a band list into tile tasks that can run without the header. build_plan
 * finds the tiles the window touches, clips each to the image and the window, and adds one task
 * per listed band, which either decodes straight into the destination or copies the overlap from a
 * scratch tile. It reads no file data; check_data_fits is a separate step that compares the
 * header's tile table with the file size.
 */
#include "core/read/plan.hpp"

#include <cpl_vsi.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace mavo {

Status check_data_fits(const Header& header, VSIVirtualHandle* handle) {
  // The seeks move the handle's own position without taking a FileReader's mutex, so run this
  // before reads on the handle begin.
  VSILFILE* fp = reinterpret_cast<VSILFILE*>(handle);
  if (VSIFSeekL(fp, 0, SEEK_END) != 0) return std::unexpected("could not size the file");
  const uint64_t file_size = VSIFTellL(fp);
  (void)VSIFSeekL(fp, 0, SEEK_SET);
  // Only the last entry is looked at, which speaks for the others as long as tiles lie in
  // ascending order. A last tile of 200 bytes at offset 900 needs 1100 bytes.
  const uint64_t needed = header.tile_offsets.empty()
                              ? header.first_tile_offset
                              : header.tile_offsets.back() + header.tile_sizes.back();
  if (needed > file_size) {
    return std::unexpected("tile data needs " + std::to_string(needed) + " bytes, file has " +
                           std::to_string(file_size));
  }
  return {};
}

TileSpec make_tile_spec(const Header& header) noexcept {
  TileSpec spec;
  spec.tile_width = header.tile_width;
  spec.tile_height = header.tile_height;
  spec.bytes_per_sample = static_cast<uint8_t>(header.bytes_per_sample);
  spec.tile_bytes = header.tile_bytes;
  return spec;
}

Plan build_plan(const Header& header, FileReader* reader, int x_off, int y_off, int x_size,
                int y_size, uint8_t* dst, std::span<const int> bands, int64_t x_stride,
                int64_t y_stride, int64_t band_stride) {
  Plan plan;
  plan.tile_spec = make_tile_spec(header);

  const int64_t tw = header.tile_width;
  const int64_t th = header.tile_height;
  const int64_t width = header.width;
  const int64_t height = header.height;
  const int64_t x_end = int64_t{x_off} + x_size;
  const int64_t y_end = int64_t{y_off} + y_size;
  const int64_t bps = static_cast<int64_t>(header.bytes_per_sample);
  const int64_t tx0 = x_off / tw;
  // Rounds up to one past the last tile touched: columns 300 to 799 with 256-wide tiles give tx0=1
  // and tx1=1055/256=4, so tiles 1 to 3.
  const int64_t tx1 = (x_end + tw - 1) / tw;
  const int64_t ty0 = y_off / th;
  const int64_t ty1 = (y_end + th - 1) / th;

  plan.tasks.reserve(bands.size() * static_cast<size_t>(tx1 - tx0) *
                     static_cast<size_t>(ty1 - ty0));

  for (int64_t ty = ty0; ty < ty1; ++ty) {
    for (int64_t tx = tx0; tx < tx1; ++tx) {
      const int64_t left = tx * tw;
      const int64_t top = ty * th;
      // Edge tiles hold only the image's own samples: at width 1000, tile 3 starts at 768 and is
      // 232 wide.
      const int64_t cw = std::min(width - left, tw);
      const int64_t ch = std::min(height - top, th);
      const int64_t c0 = std::max(left, int64_t{x_off});
      const int64_t c1 = std::min(left + cw, x_end);
      const int64_t r0 = std::max(top, int64_t{y_off});
      const int64_t r1 = std::min(top + ch, y_end);
      // An empty window inside a tile still rounds out to that tile, so it is dropped here.
      if (c1 <= c0 || r1 <= r0) continue;

      const bool inside = left >= x_off && top >= y_off && left + cw <= x_end && top + ch <= y_end;
      // The decoder writes rows back to back, so going direct also needs a destination row exactly
      // as long as the tile's: 512 bytes for 256 two-byte samples. A wider packed window takes the
      // copy path.
      const bool direct = inside && x_stride == bps && cw * x_stride == y_stride;
      const int64_t offset = (r0 - y_off) * y_stride + (c0 - x_off) * x_stride;
      const uint32_t position =
          static_cast<uint32_t>(ty) * header.tiles_x + static_cast<uint32_t>(tx);

      for (size_t k = 0; k < bands.size(); ++k) {
        // Tiles run row by row with the bands of a tile side by side, and band numbers start at 1.
        // With 4 tiles across and 3 bands, band 2 of the tile at tx=1, ty=2 has position 9 and
        // index 28.
        const uint32_t index = position * header.band_count + static_cast<uint32_t>(bands[k]) - 1u;
        // Pointer arithmetic through integers: strides may be negative.
        uint8_t* address = reinterpret_cast<uint8_t*>(reinterpret_cast<intptr_t>(dst) + offset +
                                                      static_cast<int64_t>(k) * band_stride);
        TileTask task;
        task.reader = reader;
        task.file_offset = header.tile_offsets[index];
        task.compressed_size = header.tile_sizes[index];
        task.row_pitch = static_cast<uint32_t>(cw);
        task.decoded_size =
            header.bytes_per_sample * static_cast<uint64_t>(cw) * static_cast<uint64_t>(ch);
        if (direct) {
          task.direct_dst = address;
        } else {
          task.copy_dst = address;
          task.src_col = static_cast<uint32_t>(c0 - left);
          task.src_row = static_cast<uint32_t>(r0 - top);
          task.cols = static_cast<uint32_t>(c1 - c0);
          task.rows = static_cast<uint32_t>(r1 - r0);
          task.dst_row_stride = y_stride;
          task.dst_col_stride = x_stride;
        }
        plan.tasks.push_back(task);
      }
    }
  }
  return plan;
}

}  // namespace mavo
