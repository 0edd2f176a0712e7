/*
 * Checks a write description and turns it into the ordered TIFF entries and file positions a
 * writer needs. grid_of validates the description and counts tiles, plan builds the entries, and
 * place_values gives large values a place after the directory and finds where the first tile may
 * start. Tile offsets depend on that last result, so plan reserves their room and leaves their
 * payload empty. base_offset runs the same steps with zero sizes to learn the start before any
 * tile exists.
 */
#include "core/write/write_desc.hpp"

#include <bit>
#include <exception>

#include "core/format/dtype.hpp"
#include "core/format/error_text.hpp"
#include "core/format/little_endian.hpp"
#include "core/write/geokeys.hpp"

namespace mavo {
namespace {

constexpr uint64_t k_u32_limit = uint64_t{1} << 32;

template <class T>
Entry pack_le(uint16_t tag, uint16_t type, std::span<const T> values) {
  // The count is in values, not bytes: three doubles give count 3 and a 24-byte payload.
  Entry e{tag, type, values.size(), {}};
  e.payload.resize(values.size() * sizeof(T));
  uint8_t* out = e.payload.data();
  for (const T v : values) {
    uint64_t bits = 0;
    // Doubles are stored by bit pattern; a plain conversion to an integer would cut off the
    // fraction.
    if constexpr (sizeof(T) == 8) {
      bits = std::bit_cast<uint64_t>(v);
    } else {
      bits = v;
    }
    out = store_le(out, bits, sizeof(T));
  }
  return e;
}

// Derives the count from the byte length, so the type must be one that element_size knows, or this
// divides by zero. A 32-byte key directory of SHORTs gets count 16.
Entry raw_entry(uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes) {
  return Entry{tag, type, bytes.size() / element_size(type), bytes};
}

}  // namespace

size_t element_size(uint16_t type) noexcept {
  switch (type) {
    case k_type_ascii:
      return 1;
    case k_type_short:
      return 2;
    case k_type_long:
      return 4;
    case k_type_double:
    case k_type_long8:
      return 8;
    default:
      return 0;
  }
}

Result<Grid> grid_of(const WriteDesc& desc) {
  if (desc.width == 0 || desc.height == 0) {
    return std::unexpected(
        err("image is %ux%u, both dimensions must be non-zero", desc.width, desc.height));
  }
  if (desc.tile_size < 16 || desc.tile_size % 16 != 0) {
    return std::unexpected(
        err("tile_size must be a multiple of 16, got %u", unsigned{desc.tile_size}));
  }
  if (desc.samples_per_pixel == 0) {
    return std::unexpected(err("samples_per_pixel must be at least 1"));
  }
  // True in both bad cases: a transform with an empty srs, and no transform with a non-empty srs.
  if ((desc.transform != nullptr) == desc.srs.empty()) {
    return std::unexpected(err("transform and srs must be given together"));
  }
  size_t rows = 0;
  const mavo_dtype_info* table = dtype_table(&rows);
  const mavo_dtype_info* row = nullptr;
  for (size_t i = 0; i < rows; ++i) {
    if (static_cast<int32_t>(table[i].code) == desc.dtype) row = &table[i];
  }
  if (row == nullptr) return std::unexpected(err("unknown dtype %d", desc.dtype));

  // Rounds up so that a partial tile at the edge counts: width 1000 with tile size 256 gives 1255
  // / 256 = 4. Widening first keeps widths near 2^32 from wrapping.
  const uint64_t tiles_x = (uint64_t{desc.width} + desc.tile_size - 1) / desc.tile_size;
  const uint64_t tiles_y = (uint64_t{desc.height} + desc.tile_size - 1) / desc.tile_size;
  const uint64_t positions = tiles_x * tiles_y;  // each side below 2^29
  // Past 64 bits the count is shown saturated.
  const uint64_t count = positions > UINT64_MAX / desc.samples_per_pixel
                             ? UINT64_MAX
                             : positions * desc.samples_per_pixel;
  if (count >= k_u32_limit) {
    return std::unexpected(
        err("tile count overflows uint32: %llu", static_cast<unsigned long long>(count)));
  }
  return Grid{static_cast<uint32_t>(tiles_x), static_cast<uint32_t>(tiles_y), count,
              row->sample_format, row->bits};
}

Entry pack(uint16_t tag, uint16_t type, std::span<const uint32_t> values) {
  return pack_le(tag, type, values);
}

Entry pack(uint16_t tag, uint16_t type, std::span<const uint16_t> values) {
  return pack_le(tag, type, values);
}

Entry pack(uint16_t tag, uint16_t type, std::span<const double> values) {
  return pack_le(tag, type, values);
}

Status place_values(Layout& layout, uint32_t alignment) {
  const uint64_t n = layout.entries.size();
  // The fixed 32 bytes are the 16-byte header, the 8-byte entry count and the 8-byte
  // next-directory offset. Each entry adds 20, so 13 entries put the first large value at 292.
  uint64_t cursor = 32 + 20 * n;
  layout.value_offsets.assign(n, 0);
  for (size_t j = 0; j < n; ++j) {
    const Entry& e = layout.entries[j];
    // Uses the count rather than the payload size, since the tile offsets entry still has no
    // payload here.
    const uint64_t size = e.count * element_size(e.type);
    // Values of up to 8 bytes stay in the entry and keep offset 0. That mark is unambiguous, as
    // real offsets start at 32 or later.
    if (size <= 8) continue;
    layout.value_offsets[j] = cursor;
    // Adds a byte after an odd size, so that the next value starts at an even offset: 9 bytes take
    // up 10.
    cursor += size + (size & 1);
  }
  // Rounds up to a multiple: a cursor of 300 with alignment 256 becomes 555 / 256 * 256 = 512.
  // Zero means no rounding.
  if (alignment != 0) cursor = (cursor + alignment - 1) / alignment * alignment;
  if (cursor >= k_u32_limit) {
    return std::unexpected(
        err("first tile offset %llu exceeds uint32 (the IFD must precede the tiles)",
            static_cast<unsigned long long>(cursor)));
  }
  layout.first_tile_offset = cursor;
  return {};
}

Result<Layout> plan(const WriteDesc& desc, const Grid& grid, std::span<const uint32_t> tile_sizes) {
  const uint16_t spp = desc.samples_per_pixel;
  // TIFF wants one bit depth and one sample format per band, so the single grid value is repeated.
  const std::vector<uint16_t> bits(spp, grid.bits_per_sample);
  const std::vector<uint16_t> formats(spp, grid.sample_format);
  const uint32_t width[] = {desc.width};
  const uint32_t height[] = {desc.height};
  const uint16_t compression[] = {60000};
  const uint16_t photometric[] = {1};
  const uint16_t samples[] = {spp};
  // Planar configuration 2 stores each band in separate tiles, which is why the tile arrays run
  // band first.
  const uint16_t planar[] = {2};
  const uint16_t predictor[] = {1};
  const uint16_t tile[] = {desc.tile_size};

  Layout layout;
  auto& entries = layout.entries;
  // TIFF requires entries in ascending tag order and nothing sorts them later, so a new tag must
  // be pushed at its proper place.
  entries.push_back(pack(256, k_type_long, width));
  entries.push_back(pack(257, k_type_long, height));
  entries.push_back(pack(258, k_type_short, bits));
  entries.push_back(pack(259, k_type_short, compression));
  entries.push_back(pack(262, k_type_short, photometric));
  entries.push_back(pack(277, k_type_short, samples));
  entries.push_back(pack(284, k_type_short, planar));
  entries.push_back(pack(317, k_type_short, predictor));
  entries.push_back(pack(322, k_type_short, tile));
  entries.push_back(pack(323, k_type_short, tile));
  // The count is enough to reserve room. The caller fills in the offsets once first_tile_offset is
  // known.
  entries.push_back(Entry{324, k_type_long8, grid.tile_count, {}});
  entries.push_back(pack(325, k_type_long, tile_sizes));
  entries.push_back(pack(339, k_type_short, formats));

  if (desc.transform != nullptr) {
    const double* t = desc.transform;
    if (t[1] == 0.0 && t[3] == 0.0) {
      // Without rotation a scale and one tie point suffice. The y scale is negated because GeoTIFF
      // counts it positive for rows running downward: t[4] = -10 is stored as 10. The tie point
      // puts pixel (0, 0) at (t[2], t[5]).
      const double scale[] = {t[0], -t[4], 0.0};
      const double tiepoint[] = {0.0, 0.0, 0.0, t[2], t[5], 0.0};
      entries.push_back(pack(33550, k_type_double, scale));
      entries.push_back(pack(33922, k_type_double, tiepoint));
    } else {
      // With rotation or shear the six numbers go into a row-major 4 by 4 matrix. The translations
      // t[2] and t[5] take the fourth column, and the z row stays zero.
      const double matrix[] = {t[0], t[1], 0.0, t[2], t[3], t[4], 0.0, t[5],
                               0.0,  0.0,  0.0, 0.0,  0.0,  0.0,  0.0, 1.0};
      entries.push_back(pack(34264, k_type_double, matrix));
    }
    auto keys = build_geokeys(desc.srs, desc.pixel_is_point);
    if (!keys) return std::unexpected(std::move(keys.error()));
    entries.push_back(raw_entry(34735, k_type_short, keys->key_directory));
    // The double and ASCII parameters are optional, so an empty one gets no entry.
    if (!keys->double_params.empty()) {
      entries.push_back(raw_entry(34736, k_type_double, keys->double_params));
    }
    if (!keys->ascii_params.empty()) {
      entries.push_back(raw_entry(34737, k_type_ascii, keys->ascii_params));
    }
  }

  // Must follow the last push: each entry lengthens the directory and so shifts all the values and
  // the first tile.
  if (auto placed = place_values(layout, desc.alignment); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return layout;
}

Result<uint64_t> base_offset(const WriteDesc& desc) noexcept {
  try {
    auto grid = grid_of(desc);
    if (!grid) return std::unexpected(std::move(grid.error()));
    // Only the number of sizes affects the layout, not their values, so zeros give the same offset
    // as the real sizes. This takes 4 bytes per tile, and a failed allocation becomes an error
    // result below.
    const std::vector<uint32_t> zeros(grid->tile_count, 0);
    auto layout = plan(desc, *grid, zeros);
    if (!layout) return std::unexpected(std::move(layout.error()));
    return layout->first_tile_offset;
  } catch (const std::exception& e) {
    try {
      return std::unexpected(err("base_offset: %s", e.what()));
    } catch (...) {
      return std::unexpected(std::string());
    }
  } catch (...) {
    return std::unexpected(std::string("base_offset: unknown exception"));
  }
}

}  // namespace mavo
