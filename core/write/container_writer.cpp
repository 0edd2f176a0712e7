/*
 * Writes a BigTIFF file whose directory comes first and whose tiles follow back to back, and
 * returns the matching header blob. Sizes are checked and put in TIFF order, plan lays out the
 * directory, and the tile offsets are filled in once the first tile's position is known. The head
 * and the blob are both complete in memory before the file is opened. Tiles stay in the caller's
 * order on disk; only the TIFF arrays are reordered.
 */
#include "core/write/container_writer.hpp"

#include <cpl_vsi.h>

#include <cstring>
#include <exception>
#include <new>

#include "core/format/blob_builder.hpp"
#include "core/format/error_text.hpp"
#include "core/format/little_endian.hpp"

namespace mavo {
namespace {

constexpr uint64_t k_u32_limit = uint64_t{1} << 32;

// The BigTIFF header, the directory, the out-of-line values and the zero fill
// up to the first tile.
std::vector<uint8_t> lay_out_head(const Layout& layout) {
  std::vector<uint8_t> head(layout.first_tile_offset, 0);
  uint8_t* p = head.data();
  // The 16-byte BigTIFF header: the little-endian mark, version 43, 8-byte offsets, a reserved
  // zero, and the directory's position, which is 16.
  p = store_le(p, 0x4949, 2);
  p = store_le(p, 43, 2);
  p = store_le(p, 8, 2);
  p = store_le(p, 0, 2);
  p = store_le(p, 16, 8);
  p = store_le(p, layout.entries.size(), 8);
  for (size_t j = 0; j < layout.entries.size(); ++j) {
    const Entry& e = layout.entries[j];
    p = store_le(p, e.tag, 2);
    p = store_le(p, e.type, 2);
    p = store_le(p, e.count, 8);
    // Offset 0 marks a value of at most 8 bytes, stored in the entry itself. Shorter values leave
    // the rest of the field zero from the fill.
    if (layout.value_offsets[j] == 0) {
      std::memcpy(p, e.payload.data(), e.payload.size());
    } else {
      store_le(p, layout.value_offsets[j], 8);
      std::memcpy(head.data() + layout.value_offsets[j], e.payload.data(), e.payload.size());
    }
    // Neither branch moves p past the value field, so this step completes the 20-byte entry in
    // both cases.
    p += 8;
  }
  // The next-directory offset stays 0 from the fill.
  return head;
}

Result<std::vector<uint8_t>> write(const char* path, const WriteDesc& desc,
                                   const uint8_t* const* tiles, const uint64_t* tile_sizes,
                                   size_t n_tiles) {
  auto grid = grid_of(desc);
  if (!grid) return std::unexpected(std::move(grid.error()));
  if (n_tiles != grid->tile_count) {
    return std::unexpected(err("expected %llu frames for this grid, got %zu",
                               static_cast<unsigned long long>(grid->tile_count), n_tiles));
  }
  for (size_t i = 0; i < n_tiles; ++i) {
    if (tiles[i] == nullptr) return std::unexpected(err("tile %zu is null", i));
    if (tile_sizes[i] == 0) {
      return std::unexpected(err("tile %zu has an empty payload, mavo forbids sparse tiles", i));
    }
    // Checked before the sizes are narrowed to uint32 below, which would otherwise drop the high
    // bits.
    if (tile_sizes[i] >= k_u32_limit) {
      return std::unexpected(err("tile %zu is %zu bytes, over the uint32 the header holds", i,
                                 static_cast<size_t>(tile_sizes[i])));
    }
  }

  // Storage order is position first; the TIFF arrays are band first.
  const uint64_t spp = desc.samples_per_pixel;
  // Divides exactly, because grid_of refuses zero samples and n_tiles equals positions times
  // samples.
  const uint64_t positions = n_tiles / spp;
  // Maps a TIFF index to the caller's index. With 2 bands and 3 positions, k = 4 is band 1,
  // position 1, and gives (4 % 3) * 2 + 4 / 3 = 3.
  auto input_of = [&](uint64_t k) { return (k % positions) * spp + k / positions; };
  std::vector<uint32_t> tiff_sizes(n_tiles);
  for (uint64_t k = 0; k < n_tiles; ++k) {
    tiff_sizes[k] = static_cast<uint32_t>(tile_sizes[input_of(k)]);
  }

  auto layout = plan(desc, *grid, tiff_sizes);
  if (!layout) return std::unexpected(std::move(layout.error()));

  std::vector<uint64_t> offsets(n_tiles);
  uint64_t cursor = layout->first_tile_offset;
  for (size_t i = 0; i < n_tiles; ++i) {
    // Offsets are indexed in storage order, the order in which the tiles are written, with no
    // padding between them.
    offsets[i] = cursor;
    cursor += tile_sizes[i];
  }
  for (Entry& e : layout->entries) {
    if (e.tag != 324) continue;
    // plan left this payload empty but reserved its room from the count, so filling it now moves
    // nothing. It must happen before lay_out_head copies the payloads.
    e.payload.resize(8 * n_tiles);
    uint8_t* p = e.payload.data();
    for (uint64_t k = 0; k < n_tiles; ++k) p = store_le(p, offsets[input_of(k)], 8);
  }
  const std::vector<uint8_t> head = lay_out_head(*layout);

  // Built before the file is opened, so that a failure leaves nothing behind.
  std::vector<uint32_t> sizes(n_tiles);
  // The blob takes sizes in storage order, unlike tiff_sizes, which is band first.
  for (size_t i = 0; i < n_tiles; ++i) sizes[i] = static_cast<uint32_t>(tile_sizes[i]);
  const BlobFields fields{desc.width,
                          desc.height,
                          desc.tile_size,
                          desc.tile_size,
                          desc.samples_per_pixel,
                          grid->bits_per_sample,
                          grid->sample_format,
                          static_cast<uint32_t>(layout->first_tile_offset)};
  std::vector<uint8_t> blob = encode_blob(fields, sizes);

  VSILFILE* fp = VSIFOpenL(path, "wb");
  if (fp == nullptr) return std::unexpected(err("could not open %s for writing", path));
  // A short write clears the flag, which stops the tile loop but still lets the file be closed and
  // removed.
  bool complete = VSIFWriteL(head.data(), 1, head.size(), fp) == head.size();
  for (size_t i = 0; complete && i < n_tiles; ++i) {
    complete = VSIFWriteL(tiles[i], 1, tile_sizes[i], fp) == tile_sizes[i];
  }
  // Closing can flush buffered data, so its result also decides whether the file is complete.
  if (VSIFCloseL(fp) != 0) complete = false;
  if (!complete) {
    VSIUnlink(path);
    return std::unexpected(err("write to %s failed", path));
  }
  return blob;
}

}  // namespace

Result<std::vector<uint8_t>> write_file(const char* path, const WriteDesc& desc,
                                        const uint8_t* const* tiles, const uint64_t* tile_sizes,
                                        size_t n_tiles) noexcept {
  try {
    // The inner handlers build their texts with calls that may throw themselves. The outer try
    // catches that, so nothing escapes the noexcept function.
    try {
      return write(path, desc, tiles, tile_sizes, n_tiles);
    } catch (const std::bad_alloc&) {
      return std::unexpected(err("allocation failed while writing %s", path));
    } catch (const std::exception& e) {
      return std::unexpected(err("write_file: %s", e.what()));
    }
  } catch (...) {
    // Even the error text could not be made.
    return std::unexpected(std::string());
  }
}

}  // namespace mavo
