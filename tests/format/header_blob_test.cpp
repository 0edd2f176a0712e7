/*
 * Checks the parser of the container's header blob, which is 26 fixed little-endian bytes followed
 * by a four-byte size per tile. The tests build blobs field by field from defaults that describe a
 * valid image, change what they need and hand the bytes to parse_blob. Valid blobs are checked for
 * the derived geometry and for tile offsets summed up from the sizes. Faulty ones must give a
 * specific error, which also fixes the order of the checks.
 */
#include "core/format/header_blob.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace mavo {
namespace {

// The defaults describe 1000 x 256 pixels in 256 x 256 tiles: 4 x 1 positions times 3 bands, so a
// matching blob needs 12 sizes.
struct BlobFields {
  uint32_t magic = k_blob_magic;
  uint16_t version = 1;
  uint32_t width = 1000, height = 256;
  uint16_t tile_width = 256, tile_height = 256, bands = 3;
  uint8_t bits = 16, format = 1;
  uint32_t first = 868;
};

// Appends the n lowest bytes of v, least significant first.
void put(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A blob with the given fixed part and `tiles` sizes of 10 (or the given list).
std::vector<uint8_t> make_blob(const BlobFields& f, size_t tiles,
                               std::optional<std::vector<uint32_t>> sizes = {}) {
  // Nothing ties the number of sizes to the geometry, so tests can make the two disagree. When a
  // list is given, tiles is ignored.
  std::vector<uint8_t> b;
  put(b, f.magic, 4);
  put(b, f.version, 2);
  put(b, f.width, 4);
  put(b, f.height, 4);
  put(b, f.tile_width, 2);
  put(b, f.tile_height, 2);
  put(b, f.bands, 2);
  put(b, f.bits, 1);
  put(b, f.format, 1);
  put(b, f.first, 4);
  if (sizes) {
    for (uint32_t s : *sizes) put(b, s, 4);
  } else {
    for (size_t i = 0; i < tiles; ++i) put(b, 10, 4);
  }
  return b;
}

TEST(HeaderBlob, ParsesWorkedGeometry) {
  auto blob = make_blob({}, 12);
  // 26 fixed bytes plus 12 sizes of 4 bytes.
  ASSERT_EQ(blob.size(), 74u);
  auto h = parse_blob(blob);
  ASSERT_TRUE(h.has_value()) << describe(h.error());
  EXPECT_EQ(h->tiles_x, 4u);
  EXPECT_EQ(h->tiles_y, 1u);
  EXPECT_EQ(h->tile_count, 12u);
  EXPECT_EQ(h->bytes_per_sample, 2u);
  EXPECT_EQ(h->tile_bytes, 256u * 256u * 2u);
  EXPECT_EQ(h->dtype, MAVO_DTYPE_UINT16);
  EXPECT_EQ(h->gdal_type, 2);
  ASSERT_EQ(h->tile_offsets.size(), 12u);
  EXPECT_EQ(h->tile_offsets.front(), 868u);
  EXPECT_EQ(h->tile_offsets.back(), 868u + 11 * 10);
}

TEST(HeaderBlob, RebuildsOffsetsFromSizes) {
  BlobFields f;
  f.width = 3;
  f.tile_width = 1;
  f.height = 1;
  f.tile_height = 1;
  f.bands = 1;
  f.first = 16;
  auto h = parse_blob(make_blob(f, 0, std::vector<uint32_t>{5, 7, 3}));
  ASSERT_TRUE(h.has_value());
  // Each offset is the previous one plus the previous size: 16, 16 + 5 = 21, 21 + 7 = 28.
  EXPECT_EQ(h->tile_offsets, (std::vector<uint64_t>{16, 21, 28}));
  EXPECT_EQ(h->tile_sizes, (std::vector<uint32_t>{5, 7, 3}));
}

TEST(HeaderBlob, SubByteTiles) {
  BlobFields f;
  f.width = f.height = 2;
  f.tile_width = f.tile_height = 2;
  f.bands = 1;
  f.bits = 4;
  auto h = parse_blob(make_blob(f, 1));
  ASSERT_TRUE(h.has_value());
  // Four samples of 4 bits are packed into 2 bytes in the tile, while bytes_per_sample still
  // reports a whole byte.
  EXPECT_EQ(h->tile_bytes, 2u);
  EXPECT_EQ(h->bytes_per_sample, 1u);
  EXPECT_EQ(h->dtype, MAVO_DTYPE_UINT4);
}

struct BadCase {
  const char* name;
  std::vector<uint8_t> blob;
  ParseError want;
};

// Several cases carry two faults at once; the expected error tells which check must come first.
// Reordering the checks in the parser breaks those.
std::vector<BadCase> bad_cases() {
  std::vector<BadCase> cases;
  // Edits a copy of the defaults. The 12 sizes stay unless a count is passed, so an edit that
  // changes the tile count also makes the length wrong, and the expected error must be raised
  // before the length check.
  auto with = [](auto edit, size_t tiles = 12) {
    BlobFields f;
    edit(f);
    return make_blob(f, tiles);
  };
  auto good = make_blob({}, 12);
  cases.push_back({"25 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 25),
                   ParseError::blob_too_short});
  // Exactly 26 bytes is long enough for the fixed part, so the blob fails later, for its missing
  // sizes.
  cases.push_back({"26 bytes, valid fixed part", make_blob({}, 0), ParseError::size_mismatch});
  // The magic is tested before the version.
  cases.push_back({"magic and version wrong", with([](BlobFields& f) {
                     f.magic = 0x12345678;
                     f.version = 2;
                   }),
                   ParseError::bad_magic});
  cases.push_back(
      {"version 2", with([](BlobFields& f) { f.version = 2; }), ParseError::bad_version});
  for (uint8_t bits : {0, 3, 12}) {
    cases.push_back({"odd bit width", with([bits](BlobFields& f) { f.bits = bits; }),
                     ParseError::bad_bits_per_sample});
  }
  cases.push_back({"format 9 with 7 bits: bits tested first", with([](BlobFields& f) {
                     f.format = 9;
                     f.bits = 7;
                   }),
                   ParseError::bad_bits_per_sample});
  cases.push_back({"128-bit unsigned", with([](BlobFields& f) {
                     f.bits = 128;
                     f.format = 1;
                   }),
                   ParseError::bad_sample_format});
  cases.push_back({"8-bit IEEE", with([](BlobFields& f) {
                     f.bits = 8;
                     f.format = 3;
                   }),
                   ParseError::bad_sample_format});
  // Three sizes do not match the geometry either, but dimensions are judged before the length.
  cases.push_back({"width 0 with a wrong length", with([](BlobFields& f) { f.width = 0; }, 3),
                   ParseError::bad_dimensions});
  cases.push_back(
      {"width 2^31", with([](BlobFields& f) { f.width = 1u << 31; }), ParseError::bad_dimensions});
  cases.push_back(
      {"zero bands", with([](BlobFields& f) { f.bands = 0; }), ParseError::bad_dimensions});
  cases.push_back({"zero tile height", with([](BlobFields& f) { f.tile_height = 0; }),
                   ParseError::bad_dimensions});
  // 2^30 * 2^30 * 2^15 = 2^75 does not fit in 64 bits, so a plain product would wrap and could
  // look like a small count.
  cases.push_back({"2^75 tiles", with([](BlobFields& f) {
                     f.width = f.height = 1u << 30;
                     f.tile_width = f.tile_height = 1;
                     f.bands = 32768;
                   }),
                   ParseError::tile_count_overflow});
  // 9 samples of 4 bits make 36 bits, which is not a whole number of bytes. The width itself is
  // valid, as SubByteTiles shows; it is the tile shape that rules it out.
  cases.push_back({"3x3 four-bit tile after the count check",
                   with(
                       [](BlobFields& f) {
                         f.width = f.height = 3;
                         f.tile_width = f.tile_height = 3;
                         f.bands = 1;
                         f.bits = 4;
                       },
                       1),
                   ParseError::bad_bits_per_sample});
  cases.push_back({"one size missing", make_blob({}, 11), ParseError::size_mismatch});
  cases.push_back({"one size too many", make_blob({}, 13), ParseError::size_mismatch});
  std::vector<uint32_t> sizes(12, 10);
  // The length is right here, so the parser gets as far as looking at the sizes themselves.
  sizes[7] = 0;
  cases.push_back({"zero size", make_blob({}, 0, sizes), ParseError::zero_tile_size});
  return cases;
}

TEST(HeaderBlob, RefusesEachFaultWithItsError) {
  for (const auto& c : bad_cases()) {
    auto h = parse_blob(c.blob);
    // Fatal, because error() may be asked for only when there is no value.
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error(), c.want) << c.name << ": got " << describe(h.error());
  }
}

TEST(HeaderBlob, WidthJustBelowTwoToThe31Passes) {
  BlobFields f;
  f.width = (1u << 31) - 1;
  f.height = 1;
  f.tile_width = 65535;
  f.tile_height = 1;
  f.bands = 1;
  f.bits = 8;
  // Rounded up: 2^31 - 1 = 32768 * 65535 + 32767, so 32769 tiles. One pixel more in width is the
  // refused 2^31 case above.
  const size_t tiles = ((1ull << 31) - 1 + 65534) / 65535;
  auto h = parse_blob(make_blob(f, tiles));
  ASSERT_TRUE(h.has_value()) << describe(h.error());
  // Written as a sum so that no step overflows int; 1 << 31 would.
  EXPECT_EQ(h->width, (1 << 30) - 1 + (1 << 30));
}

TEST(HeaderBlob, DescribeTexts) {
  EXPECT_EQ(describe(ParseError::blob_too_short), "blob shorter than header");
  EXPECT_EQ(describe(ParseError::tile_bytes_overflow), "tile byte size overflows size_t");
  EXPECT_EQ(describe(ParseError::offset_overflow), "reconstructed offsets overflow");
  // Values outside the enumeration must reach the fallback text.
  EXPECT_EQ(describe(static_cast<ParseError>(11)), "unknown parse error");
  EXPECT_EQ(describe(static_cast<ParseError>(-1)), "unknown parse error");
}

}  // namespace
}  // namespace mavo
