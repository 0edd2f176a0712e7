/*
 * Writes the fields and then the tile sizes back to back, in the order and widths that parse_blob
 * expects; a change here needs the same change there. Three tiles give 26 + 4 * 3 = 38 bytes.
 */
#include "core/format/blob_builder.hpp"

#include "core/format/header_blob.hpp"
#include "core/format/little_endian.hpp"

namespace mavo {

std::vector<uint8_t> encode_blob(const BlobFields& f, std::span<const uint32_t> sizes) {
  std::vector<uint8_t> blob(k_blob_fixed_size + 4 * sizes.size());
  uint8_t* p = blob.data();
  p = store_le(p, k_blob_magic, 4);
  p = store_le(p, k_blob_version, 2);
  p = store_le(p, f.width, 4);
  p = store_le(p, f.height, 4);
  p = store_le(p, f.tile_width, 2);
  p = store_le(p, f.tile_height, 2);
  p = store_le(p, f.band_count, 2);
  p = store_le(p, f.bits_per_sample, 1);
  p = store_le(p, f.sample_format, 1);
  p = store_le(p, f.first_tile_offset, 4);
  for (const uint32_t s : sizes) p = store_le(p, s, 4);
  return blob;
}

}  // namespace mavo
