#include "core/format/blob_builder.hpp"

#include "core/format/header_blob.hpp"

namespace mavo {
namespace {

uint8_t* put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

}  // namespace

std::vector<uint8_t> encode_blob(const BlobFields& f, std::span<const uint32_t> sizes) {
  std::vector<uint8_t> blob(k_blob_fixed_size + 4 * sizes.size());
  uint8_t* p = blob.data();
  p = put(p, k_blob_magic, 4);
  p = put(p, k_blob_version, 2);
  p = put(p, f.width, 4);
  p = put(p, f.height, 4);
  p = put(p, f.tile_width, 2);
  p = put(p, f.tile_height, 2);
  p = put(p, f.band_count, 2);
  p = put(p, f.bits_per_sample, 1);
  p = put(p, f.sample_format, 1);
  p = put(p, f.first_tile_offset, 4);
  for (const uint32_t s : sizes) p = put(p, s, 4);
  return blob;
}

}  // namespace mavo
