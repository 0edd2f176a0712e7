/*
 * Checks how a write description becomes the head of a BigTIFF file, without writing any. grid_of
 * validates the description and derives the tile grid, pack encodes values, plan builds the tag
 * entries, and place_values decides where values too large for their entry go and where the first
 * tile starts. base_offset gives that start from the description alone and must agree with plan.
 * Expected offsets are literal numbers, so a change in layout shows up here before it reaches a
 * file.
 */
#include "core/write/write_desc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "write/square_desc.hpp"

namespace mavo {
namespace {

WriteDesc desc(uint32_t w, uint32_t h, uint16_t tile, uint16_t spp,
               int32_t dtype = MAVO_DTYPE_UINT16) {
  return mavo_test::square_desc<WriteDesc>(w, h, tile, spp, dtype);
}

// The x origin is at index 2 and the y origin at index 5, with the pixel sizes at 0 and 4. This is
// not GDAL's geotransform order, which puts the origins at 0 and 3.
const double k_north_up[6] = {10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0};

// Covers each refusal text and the order of the checks. A tile count beyond 64 bits is reported as
// 2^64 - 1, so the product has to saturate instead of wrapping round to a small, acceptable
// number.
TEST(GridOf, RefusesInOrder) {
  struct Case {
    WriteDesc d;
    const char* text;
  };
  WriteDesc no_srs = desc(64, 64, 16, 1);
  no_srs.transform = k_north_up;
  WriteDesc srs_only = desc(64, 64, 16, 1);
  // The text is no CRS at all, yet the complaint is about the missing transform, so the pairing is
  // judged without looking the CRS up.
  srs_only.srs = "not even parsed";
  // Breaks the size, tile, band and dtype rules at once; only the image size may be reported.
  WriteDesc everything_wrong = desc(0, 5, 8, 0, 0);
  const Case cases[] = {
      {everything_wrong, "image is 0x5, both dimensions must be non-zero"},
      {desc(7, 0, 16, 1), "image is 7x0, both dimensions must be non-zero"},
      {desc(64, 64, 0, 1), "tile_size must be a multiple of 16, got 0"},
      {desc(64, 64, 8, 1), "tile_size must be a multiple of 16, got 8"},
      {desc(64, 64, 24, 1), "tile_size must be a multiple of 16, got 24"},
      {desc(64, 64, 16, 0), "samples_per_pixel must be at least 1"},
      {no_srs, "transform and srs must be given together"},
      {srs_only, "transform and srs must be given together"},
      {desc(64, 64, 16, 1, 0), "unknown dtype 0"},
      {desc(64, 64, 16, 1, -1), "unknown dtype -1"},
      {desc(64, 64, 16, 1, 29), "unknown dtype 29"},
      {desc(64, 64, 16, 1, 256 + 1), "unknown dtype 257"},
      // 65536 * 65536 positions of one band: exactly 2^32.
      {desc(1u << 20, 1u << 20, 16, 1), "tile count overflows uint32: 4294967296"},
      // 2^56 positions times 65535 bands does not fit 64 bits.
      {desc(UINT32_MAX, UINT32_MAX, 16, 65535),
       "tile count overflows uint32: 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto g = grid_of(c.d);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error(), c.text);
  }
}

TEST(GridOf, Accepts) {
  // The width is no multiple of 16, so 4294967295 / 16 rounds up to 268435456. Adding 15 in 32
  // bits before dividing would wrap to a tiny count.
  auto g = grid_of(desc(UINT32_MAX, 16, 16, 1, MAVO_DTYPE_CFLOAT64));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->tiles_x, 268435456u);
  EXPECT_EQ(g->tiles_y, 1u);
  EXPECT_EQ(g->sample_format, 6);
  EXPECT_EQ(g->bits_per_sample, 128);
  // 65520 is the largest multiple of 16 that a uint16 holds. One tile covers the image, and the
  // count of 3 comes from the bands.
  g = grid_of(desc(100, 100, 65520, 3));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tile_count, 3u);
}

TEST(Pack, LittleEndianValues) {
  const uint16_t shorts[] = {0x0102, 0xA0B0};
  const Entry e = pack(258, k_type_short, shorts);
  EXPECT_EQ(e.count, 2u);
  EXPECT_EQ(e.payload, (std::vector<uint8_t>{0x02, 0x01, 0xB0, 0xA0}));
  // As a 64-bit pattern 1.0 is 0x3FF0000000000000, so in little-endian order its two non-zero
  // bytes come last.
  const double one[] = {1.0};
  EXPECT_EQ(pack(33550, k_type_double, one).payload,
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

// Tags not listed in value_offsets are expected inside their entry, which the layout marks with
// offset 0.
struct Placement {
  WriteDesc d;
  uint64_t first_tile_offset;
  std::vector<std::pair<uint16_t, uint64_t>> value_offsets;  // tags with values outside
};

// Thirteen entries end at 16 + 8 + 260 + 8 = 292. For 1000 x 1000 with three bands there are 4 * 4
// * 3 = 48 tiles: offsets fill 292 to 676, counts 676 to 868. With five bands the 10 bytes of tag
// 258 no longer fit the 8 in an entry, so they move out ahead of the tile arrays.
TEST(Plan, PlacesValuesAfterTheDirectory) {
  WriteDesc aligned_4096 = desc(1000, 1000, 256, 3);
  aligned_4096.alignment = 4096;
  WriteDesc aligned_1000 = desc(1000, 1000, 256, 3);
  aligned_1000.alignment = 1000;
  const Placement cases[] = {
      {desc(1000, 1000, 256, 3), 868, {{324, 292}, {325, 676}}},
      {aligned_4096, 4096, {{324, 292}, {325, 676}}},
      {aligned_1000, 1000, {{324, 292}, {325, 676}}},
      {desc(256, 256, 256, 1), 292, {}},
      {desc(512, 256, 256, 1), 308, {{324, 292}}},
      {desc(100, 100, 16, 5), 3252, {{258, 292}, {324, 302}, {325, 2262}, {339, 3242}}},
  };
  for (const Placement& c : cases) {
    auto g = grid_of(c.d);
    ASSERT_TRUE(g);
    const std::vector<uint32_t> sizes(g->tile_count, 1);
    auto layout = plan(c.d, *g, sizes);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->first_tile_offset, c.first_tile_offset);
    ASSERT_EQ(layout->entries.size(), 13u);
    uint16_t previous = 0;
    for (size_t j = 0; j < layout->entries.size(); ++j) {
      const Entry& e = layout->entries[j];
      // TIFF requires the entries in ascending tag order; strictly greater also rules out a
      // repeated tag.
      EXPECT_GT(e.tag, previous);
      previous = e.tag;
      uint64_t want = 0;
      for (const auto& [tag, offset] : c.value_offsets) {
        if (tag == e.tag) want = offset;
      }
      EXPECT_EQ(layout->value_offsets[j], want) << "tag " << e.tag;
    }
    // Computed without any tile sizes, so it can match plan only if the head's length does not
    // depend on them.
    auto offset = base_offset(c.d);
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, c.first_tile_offset);
  }
}

TEST(Plan, DirectoryOfThreeBands) {
  const WriteDesc d = desc(1000, 1000, 256, 3, MAVO_DTYPE_FLOAT32);
  auto g = grid_of(d);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tile_count, 48u);
  std::vector<uint32_t> sizes(48);
  // Distinct sizes make the order visible: the first count must belong to frame 0.
  for (uint32_t i = 0; i < 48; ++i) sizes[i] = 1000 + i;
  auto layout = plan(d, *g, sizes);
  ASSERT_TRUE(layout);
  struct Want {
    uint16_t tag, type;
    uint64_t count;
  };
  const Want want[] = {{256, 4, 1},   {257, 4, 1},  {258, 3, 3}, {259, 3, 1}, {262, 3, 1},
                       {277, 3, 1},   {284, 3, 1},  {317, 3, 1}, {322, 3, 1}, {323, 3, 1},
                       {324, 16, 48}, {325, 4, 48}, {339, 3, 3}};
  ASSERT_EQ(layout->entries.size(), std::size(want));
  for (size_t j = 0; j < std::size(want); ++j) {
    EXPECT_EQ(layout->entries[j].tag, want[j].tag);
    EXPECT_EQ(layout->entries[j].type, want[j].type);
    EXPECT_EQ(layout->entries[j].count, want[j].count);
  }
  // The count is 48 but no bytes are there yet: tile offsets depend on where the first tile lands,
  // which the layout itself settles.
  EXPECT_TRUE(layout->entries[10].payload.empty());
  EXPECT_EQ(layout->entries[2].payload, (std::vector<uint8_t>{32, 0, 32, 0, 32, 0}));
  EXPECT_EQ(layout->entries[12].payload, (std::vector<uint8_t>{3, 0, 3, 0, 3, 0}));
  // 60000 is 0xEA60, stored low byte first.
  EXPECT_EQ(layout->entries[3].payload, (std::vector<uint8_t>{0x60, 0xEA}));
  uint32_t first_size = 0;
  std::memcpy(&first_size, layout->entries[11].payload.data(), 4);
  EXPECT_EQ(first_size, 1000u);
}

// Two entries end at 16 + 8 + 40 + 8 = 72. The 25-byte text is followed by one pad byte, so the
// doubles start at 98 and the tiles at 114. The payloads are empty, so the placing must go by type
// and count.
TEST(PlaceValues, OddSizesKeepValuesEven) {
  Layout layout;
  layout.entries.push_back(Entry{34737, k_type_ascii, 25, {}});
  layout.entries.push_back(Entry{34736, k_type_double, 2, {}});
  ASSERT_TRUE(place_values(layout, 0));
  EXPECT_EQ(layout.value_offsets[0], 72u);
  EXPECT_EQ(layout.value_offsets[1], 72u + 26);
  EXPECT_EQ(layout.first_tile_offset, 72u + 26 + 16);
}

TEST(PlaceValues, FirstTileOffsetLimit) {
  // Thirteen entries, only the two tile arrays outside: 12 bytes per tile.
  auto layout_for = [](uint64_t tiles) {
    Layout layout;
    for (int j = 0; j < 11; ++j) layout.entries.push_back(Entry{uint16_t(256 + j), 3, 1, {}});
    layout.entries.push_back(Entry{324, k_type_long8, tiles, {}});
    layout.entries.push_back(Entry{325, k_type_long, tiles, {}});
    return layout;
  };
  // 292 + 12 * 357913916 = 4294967284, the last value of this form that fits. One more tile adds
  // 12 and gives exactly 2^32.
  Layout fits = layout_for(357913916);
  ASSERT_TRUE(place_values(fits, 0));
  EXPECT_EQ(fits.first_tile_offset, 4294967284u);
  Layout too_many = layout_for(357913917);
  auto r = place_values(too_many, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "first tile offset 4294967296 exceeds uint32 (the IFD must precede the tiles)");
  // Alignment may push a fitting directory over the limit too.
  Layout aligned = layout_for(357913916);
  // The next multiple of 4000000000 above 4294967284 is 8000000000, so the limit has to be checked
  // after rounding up.
  EXPECT_FALSE(place_values(aligned, 4000000000u));
}

// With both rotation terms zero the transform is stored as scale and tie point, otherwise as a 4 x
// 4 matrix. Negative zero counts as zero; NaN does not, so it must end up in the matrix.
TEST(Plan, GeoreferencingEntries) {
  struct Case {
    double b, d;
    std::vector<uint16_t> model_tags;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-0.0, 0.0, {33550, 33922}},
      {0.5, 0.0, {34264}},
      {0.0, nan, {34264}},
  };
  for (const Case& c : cases) {
    const double t[6] = {10.0, c.b, 500000.0, c.d, -10.0, 4000000.0};
    WriteDesc d = desc(64, 64, 16, 1);
    d.transform = t;
    d.srs = "EPSG:32633";
    auto g = grid_of(d);
    ASSERT_TRUE(g);
    auto layout = plan(d, *g, std::vector<uint32_t>(g->tile_count, 1));
    ASSERT_TRUE(layout) << layout.error();
    const auto& e = layout->entries;
    // Guards the indexing below: the 13 basic entries, the model tags and at least the GeoKey
    // directory have to be there.
    ASSERT_GE(e.size(), 13 + c.model_tags.size() + 1);
    for (size_t i = 0; i < c.model_tags.size(); ++i) {
      EXPECT_EQ(e[13 + i].tag, c.model_tags[i]);
      EXPECT_EQ(e[13 + i].type, k_type_double);
    }
    EXPECT_EQ(e[13 + c.model_tags.size()].tag, 34735);
    if (c.model_tags.size() == 2) {
      double scale[3], tie[6];
      std::memcpy(scale, e[13].payload.data(), sizeof scale);
      std::memcpy(tie, e[14].payload.data(), sizeof tie);
      EXPECT_EQ(scale[0], 10.0);
      // The scale is stored positive although the transform has -10 for y, as the tag assumes rows
      // running down.
      EXPECT_EQ(scale[1], 10.0);
      EXPECT_EQ(scale[2], 0.0);
      EXPECT_EQ(tie[3], 500000.0);
      EXPECT_EQ(tie[4], 4000000.0);
    } else {
      double m[16];
      ASSERT_EQ(e[13].count, 16u);
      std::memcpy(m, e[13].payload.data(), sizeof m);
      EXPECT_EQ(m[0], 10.0);
      // The matrix is stored row by row, so the x origin ends row 0 at index 3 and the y origin
      // ends row 1 at index 7.
      EXPECT_EQ(m[3], 500000.0);
      EXPECT_EQ(m[5], -10.0);
      EXPECT_EQ(m[7], 4000000.0);
      EXPECT_EQ(m[15], 1.0);
    }
    // Every value outside its entry begins at an even offset, in order.
    uint64_t last = 0;
    for (size_t j = 0; j < e.size(); ++j) {
      // Offset 0 marks a value held in its entry, which has no place in the order.
      if (layout->value_offsets[j] == 0) continue;
      EXPECT_EQ(layout->value_offsets[j] % 2, 0u);
      EXPECT_GT(layout->value_offsets[j], last);
      last = layout->value_offsets[j];
    }
  }
}

// The first tile offset of a georeferenced file depends on the size of its GeoKeys, so base_offset
// has to build them and can fail on the CRS. The error must come through unchanged.
TEST(BaseOffset, PassesTheGeoKeyTextOn) {
  WriteDesc d = desc(64, 64, 16, 1);
  d.transform = k_north_up;
  d.srs = "no such crs";
  auto r = base_offset(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unrecognised CRS: no such crs");

  d.srs = "EPSG:32633";
  d.alignment = 4096;
  r = base_offset(d);
  ASSERT_TRUE(r) << r.error();
  // The head of this small file ends below 4096, so the alignment alone decides the result.
  EXPECT_EQ(*r, 4096u);
}

}  // namespace
}  // namespace mavo
