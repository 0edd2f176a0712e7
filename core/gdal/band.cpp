/*
 * Presents one band of an Image to GDAL, with one tile as one block. A block read becomes a plan
 * with a single task for run_plan, while a window read goes to the dataset, where requests for one
 * or several bands share the same code. The geometry comes from the owner's parsed header.
 */
#include "core/gdal/band.hpp"

#include <algorithm>
#include <cstdint>

#include "core/gdal/image.hpp"
#include "core/read/plan.hpp"

namespace mavo {

// The owner's header must be filled in before this runs, since type and block size are copied from
// it.
Band::Band(Image* owner, int band_number) : image(owner) {
  poDS = owner;
  nBand = band_number;
  eDataType = static_cast<GDALDataType>(owner->header.gdal_type);
  nBlockXSize = owner->header.tile_width;
  nBlockYSize = owner->header.tile_height;
}

Band::~Band() = default;

CPLErr Band::IReadBlock(int block_x, int block_y, void* data) {
  const Header& h = image->header;
  // Bands of one position are adjacent. With 4 tiles per row and 3 bands, block (1, 2) of band 2
  // is frame (2 * 4 + 1) * 3 + 1 = 28.
  const uint32_t t =
      (static_cast<uint32_t>(block_y) * h.tiles_x + static_cast<uint32_t>(block_x)) * h.band_count +
      static_cast<uint32_t>(nBand) - 1u;
  const int64_t tw = h.tile_width;
  const int64_t th = h.tile_height;
  // Edge tiles hold just the pixels inside the image: at width 1000 and tile width 256, block 3 is
  // 1000 - 768 = 232 wide.
  const int64_t cw = std::min(int64_t{h.width} - block_x * tw, tw);
  const int64_t ch = std::min(int64_t{h.height} - block_y * th, th);

  TileTask task;
  task.reader = &*image->reader;
  task.file_offset = h.tile_offsets[t];
  task.compressed_size = h.tile_sizes[t];
  task.row_pitch = static_cast<uint32_t>(cw);
  task.decoded_size = h.bytes_per_sample * static_cast<uint64_t>(cw) * static_cast<uint64_t>(ch);
  task.image_number = 0;
  auto* block = static_cast<uint8_t*>(data);
  if (cw == tw && ch == th) {
    task.direct_dst = block;
  } else {
    // An edge tile lands in the block's top-left corner at the block's row length.
    task.copy_dst = block;
    task.cols = static_cast<uint32_t>(cw);
    task.rows = static_cast<uint32_t>(ch);
    task.dst_row_stride = tw * static_cast<int64_t>(h.bytes_per_sample);
    task.dst_col_stride = static_cast<int64_t>(h.bytes_per_sample);
  }

  Plan plan;
  plan.tasks.push_back(task);
  plan.tile_spec = make_tile_spec(h);
  return run_plan(*image, plan);
}

CPLErr Band::IRasterIO(GDALRWFlag rw, int x_off, int y_off, int x_size, int y_size, void* data,
                       int buf_x_size, int buf_y_size, GDALDataType buf_type, GSpacing pixel_space,
                       GSpacing line_space, GDALRasterIOExtraArg* extra) {
  int band_number = nBand;
  // A band spacing of 0 is accepted because Image::IRasterIO checks it from two bands up.
  return image->IRasterIO(rw, x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size, buf_type,
                          1, &band_number, pixel_space, line_space, 0, extra);
}

}  // namespace mavo
