/*
 * Decodes a header blob into a Header, refusing it at the first rule it breaks. The fixed fields
 * are loaded and checked, then used to work out how many tile sizes must follow. Tile offsets are
 * not in the blob: they are rebuilt by summing the sizes from first_tile_offset, which takes the
 * tiles to lie back to back.
 */
#include "core/format/header_blob.hpp"

#include <bit>
#include <cstring>

#include "core/format/dtype.hpp"
#include "core/format/little_endian.hpp"

namespace mavo {
namespace {

// Tells a width that no type has (bad_bits_per_sample) from a known width with an unsuitable
// format (bad_sample_format). A new width in the dtype table must be added here too.
bool is_known_bit_width(uint8_t bits) {
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<Header, ParseError> parse_blob(std::span<const uint8_t> blob) {
  // Must come first: the loads below reach up to byte 25.
  if (blob.size() < k_blob_fixed_size) return std::unexpected(ParseError::blob_too_short);
  const uint8_t* p = blob.data();
  if (load_u32(p) != k_blob_magic) return std::unexpected(ParseError::bad_magic);
  if (load_u16(p + 4) != k_blob_version) return std::unexpected(ParseError::bad_version);

  const uint32_t width = load_u32(p + 6);
  const uint32_t height = load_u32(p + 10);
  const uint16_t tile_width = load_u16(p + 14);
  const uint16_t tile_height = load_u16(p + 16);
  const uint16_t band_count = load_u16(p + 18);
  const uint8_t bits = p[20];
  const uint8_t sample_format = p[21];
  const uint32_t first_tile_offset = load_u32(p + 22);

  if (!is_known_bit_width(bits)) return std::unexpected(ParseError::bad_bits_per_sample);
  const mavo_dtype dtype = sample_to_dtype(sample_format, bits);
  if (dtype == MAVO_DTYPE_NONE) return std::unexpected(ParseError::bad_sample_format);
  // The upper limit lets width and height fit the int32_t casts below.
  if (width == 0 || height == 0 || tile_width == 0 || tile_height == 0 || band_count == 0 ||
      width >= (1u << 31) || height >= (1u << 31)) {
    return std::unexpected(ParseError::bad_dimensions);
  }

  // Each factor fits in 31 bits (tiles) or 16 bits (bands), so the running
  // product is tested before it can wrap.
  const uint64_t tiles_x = (uint64_t{width} + tile_width - 1) / tile_width;
  // Rounds up: height 1000 with tiles of 256 gives 1255 / 256 = 4 rows.
  const uint64_t tiles_y = (uint64_t{height} + tile_height - 1) / tile_height;
  const uint64_t positions = tiles_x * tiles_y;  // < 2^62
  if (positions > UINT32_MAX || positions * band_count > UINT32_MAX) {
    return std::unexpected(ParseError::tile_count_overflow);
  }
  const uint64_t tile_count = positions * band_count;

  const uint64_t tile_bits = uint64_t{tile_width} * tile_height * bits;
  // A tile must fill whole bytes: 256 x 256 at 1 bit is 8192 bytes, but 3 x 3 at 1 bit is 9 bits
  // and is refused.
  if (tile_bits % 8 != 0) return std::unexpected(ParseError::bad_bits_per_sample);
  // An exact match keeps the copy below inside the blob and bounds the allocations by its real
  // length: 12 tiles need 26 + 48 = 74 bytes.
  if (blob.size() != k_blob_fixed_size + 4 * tile_count) {
    return std::unexpected(ParseError::size_mismatch);
  }

  Header h;
  h.tile_sizes.resize(tile_count);
  std::memcpy(h.tile_sizes.data(), p + k_blob_fixed_size, 4 * tile_count);
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& s : h.tile_sizes) s = load_u32(reinterpret_cast<const uint8_t*>(&s));
  }
  h.tile_offsets.resize(tile_count);
  uint64_t offset = first_tile_offset;
  for (uint64_t i = 0; i < tile_count; ++i) {
    const uint32_t size = h.tile_sizes[i];
    if (size == 0) return std::unexpected(ParseError::zero_tile_size);
    // With first_tile_offset 1000 and sizes 40, 60 and 50, the offsets are 1000, 1040 and 1100.
    h.tile_offsets[i] = offset;
    if (offset > UINT64_MAX - size) return std::unexpected(ParseError::offset_overflow);
    offset += size;
  }

  h.width = static_cast<int32_t>(width);
  h.height = static_cast<int32_t>(height);
  h.tile_width = tile_width;
  h.tile_height = tile_height;
  h.band_count = band_count;
  h.bits_per_sample = bits;
  h.sample_format = sample_format;
  h.first_tile_offset = first_tile_offset;
  h.tiles_x = static_cast<uint32_t>(tiles_x);
  h.tiles_y = static_cast<uint32_t>(tiles_y);
  h.tile_count = static_cast<uint32_t>(tile_count);
  // Narrow samples count as one byte each here, while tile_bytes counts them packed: 256 x 256
  // samples of uint4 give 32768.
  h.bytes_per_sample = bits >= 8 ? bits / 8u : 1u;
  h.tile_bytes = tile_bits / 8;
  h.dtype = dtype;
  h.gdal_type = dtype_to_gdal(dtype);
  return h;
}

std::string_view describe(ParseError error) noexcept {
  switch (error) {
    case ParseError::blob_too_short:
      return "blob shorter than header";
    case ParseError::bad_magic:
      return "bad magic";
    case ParseError::bad_version:
      return "unsupported version";
    case ParseError::bad_bits_per_sample:
      return "invalid bits per sample";
    case ParseError::bad_sample_format:
      return "invalid sample format";
    case ParseError::bad_dimensions:
      return "invalid dimensions";
    case ParseError::size_mismatch:
      return "blob size does not match tile count";
    case ParseError::tile_count_overflow:
      return "tile count overflows uint32";
    case ParseError::tile_bytes_overflow:
      return "tile byte size overflows size_t";
    case ParseError::zero_tile_size:
      return "tile byte count is zero";
    case ParseError::offset_overflow:
      return "reconstructed offsets overflow";
  }
  // Without a default label, compilers can warn when an enumerator lacks a text; a value that
  // matches no case ends here.
  return "unknown parse error";
}

}  // namespace mavo
