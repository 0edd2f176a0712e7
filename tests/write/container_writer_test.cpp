/*
 * Drives write_file end to end and checks the bytes it leaves behind. Frames supplies payloads
 * with recognisable contents, desc the description, and slurp reads the finished file back for
 * load to pick integers out of. Successful writes go to /vsimem and must yield the same blob that
 * build_blob_from_file later derives from the file alone. Failures are provoked in three ways: bad
 * arguments, a memory file that cannot grow, and a scripted file system whose close or write
 * budget fails. Tests remove the /vsimem files they write.
 */
#include "core/write/container_writer.hpp"

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/format/header_blob.hpp"
#include "core/format/indexer.hpp"
#include "core/format/little_endian.hpp"
#include "support/scripted_vsi.hpp"
#include "write/square_desc.hpp"

namespace mavo {
namespace {

// Passes on a bare pointer, so the vector's length is not consulted. Callers assert the file size
// before reading at fixed offsets.
uint64_t load(const std::vector<uint8_t>& b, size_t at, size_t bytes) {
  return load_le(b.data() + at, bytes);
}

// Gives an empty vector when the file cannot be opened, so a missing file shows up as a size
// mismatch in the caller. The length comes from seeking to the end, hence the rewind before
// reading.
std::vector<uint8_t> slurp(const std::string& path) {
  std::vector<uint8_t> out;
  VSILFILE* fp = VSIFOpenL(path.c_str(), "rb");
  if (fp == nullptr) return out;
  VSIFSeekL(fp, 0, SEEK_END);
  out.resize(VSIFTellL(fp));
  VSIFSeekL(fp, 0, SEEK_SET);
  EXPECT_EQ(VSIFReadL(out.data(), 1, out.size(), fp), out.size());
  VSIFCloseL(fp);
  return out;
}

bool exists(const std::string& path) {
  VSIStatBufL st;
  return VSIStatL(path.c_str(), &st) == 0;
}

// Frames whose bytes tell them apart: frame i is filled with i + 1.
struct Frames {
  std::vector<std::vector<uint8_t>> data;
  // These point into the buffers of data, so a Frames must outlive the write, and a copy would
  // still point into the original's buffers.
  std::vector<const uint8_t*> ptrs;
  std::vector<uint64_t> sizes;

  explicit Frames(const std::vector<uint64_t>& s) : sizes(s) {
    // The fill value wraps after 255 frames; the largest grid in these tests has 7 * 7 * 5 = 245
    // tiles, so the values stay distinct and non-zero.
    for (size_t i = 0; i < s.size(); ++i) data.emplace_back(s[i], uint8_t(i + 1));
    for (const auto& d : data) ptrs.push_back(d.data());
  }
  Result<std::vector<uint8_t>> write(const std::string& path, const WriteDesc& d) const {
    return write_file(path.c_str(), d, ptrs.data(), sizes.data(), sizes.size());
  }
};

WriteDesc desc(uint32_t w, uint32_t h, uint16_t tile, uint16_t spp) {
  return mavo_test::square_desc<WriteDesc>(w, h, tile, spp, MAVO_DTYPE_UINT8);
}

// The grid is 2 x 1 positions times 2 bands, so 4 tiles. The directory ends at 16 + 8 + 13 * 20 +
// 8 = 292, TileOffsets takes 4 * 8 bytes up to 324, TileByteCounts 4 * 4 up to 340, and the 1000
// payload bytes end at 1340.
TEST(WriteFile, TwoBandsTwoPositions) {
  const std::string path = "/vsimem/writer_test/two_bands.tif";
  const Frames frames({100, 200, 300, 400});
  auto blob = frames.write(path, desc(512, 256, 256, 2));
  ASSERT_TRUE(blob) << blob.error();
  const auto file = slurp(path);
  ASSERT_EQ(file.size(), 1340u);

  // Header and directory.
  EXPECT_EQ(load(file, 0, 2), 0x4949u);
  // 43 is the BigTIFF version number. The 8 after it is the width of an offset, and the 16 at byte
  // 8 says the directory follows the header directly.
  EXPECT_EQ(load(file, 2, 2), 43u);
  EXPECT_EQ(load(file, 4, 2), 8u);
  EXPECT_EQ(load(file, 8, 8), 16u);
  EXPECT_EQ(load(file, 16, 8), 13u);
  // The link to a next directory sits right after the last entry; zero ends the chain.
  EXPECT_EQ(load(file, 24 + 20 * 13, 8), 0u);
  // Entries are 20 bytes each and start at 24, behind the 8-byte entry count. An entry's value or
  // value offset lies 12 bytes into it.
  const size_t offsets_entry = 24 + 20 * 10, counts_entry = 24 + 20 * 11;
  EXPECT_EQ(load(file, offsets_entry, 2), 324u);
  EXPECT_EQ(load(file, offsets_entry + 12, 8), 292u);
  EXPECT_EQ(load(file, counts_entry + 12, 8), 324u);
  // TIFF order is band first: position 0 band 0, position 1 band 0, ...
  const uint64_t want_offsets[] = {340, 640, 440, 940};
  // Input order is position first with the bands together, so frame 1 is position 0 band 1. TIFF
  // slot 1 is position 1 band 0, which is frame 2: 300 bytes at 340 + 100 + 200 = 640.
  const uint64_t want_counts[] = {100, 300, 200, 400};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(load(file, 292 + 8 * k, 8), want_offsets[k]);
    EXPECT_EQ(load(file, 324 + 4 * k, 4), want_counts[k]);
  }
  // The frames follow in input order, byte for byte.
  const uint64_t starts[] = {340, 440, 640, 940};
  for (int i = 0; i < 4; ++i) {
    // Checking the first and last byte of each frame catches a shift by even one byte in either
    // direction.
    EXPECT_EQ(file[starts[i]], i + 1);
    EXPECT_EQ(file[starts[i] + frames.sizes[i] - 1], i + 1);
  }

  ASSERT_EQ(blob->size(), 42u);
  auto h = parse_blob(*blob);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first_tile_offset, 340u);
  // The blob keeps the sizes in input order, unlike the 100, 300, 200, 400 of the TIFF count
  // array.
  EXPECT_EQ(h->tile_sizes, (std::vector<uint32_t>{100, 200, 300, 400}));

  auto indexed = build_blob_from_file(path.c_str());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(*indexed, *blob);
  VSIUnlink(path.c_str());
}

// The cases vary what shapes the head: many small tiles, alignment, and both kinds of
// georeferencing. Each one must index back to the blob that write_file returned.
TEST(WriteFile, IndexingGivesTheReturnedBlob) {
  const double north_up[6] = {0.5, 0.0, 100.0, 0.0, -0.5, 50.0};
  const double rotated[6] = {0.5, 0.1, 100.0, 0.1, -0.5, 50.0};
  std::vector<WriteDesc> cases;
  cases.push_back(desc(100, 100, 16, 5));
  WriteDesc aligned = desc(1000, 1000, 256, 3);
  aligned.alignment = 4096;
  aligned.dtype = MAVO_DTYPE_FLOAT32;
  cases.push_back(aligned);
  WriteDesc geo = desc(40, 20, 16, 2);
  geo.transform = north_up;
  geo.srs = "EPSG:4326";
  cases.push_back(geo);
  WriteDesc tilted = geo;
  tilted.transform = rotated;
  tilted.srs = "EPSG:32633";
  tilted.pixel_is_point = true;
  // 1000 is not a power of two, so rounding the offset up with a bit mask would fail here.
  tilted.alignment = 1000;
  cases.push_back(tilted);

  for (const WriteDesc& d : cases) {
    const std::string path = "/vsimem/writer_test/roundtrip.tif";
    auto grid = grid_of(d);
    ASSERT_TRUE(grid);
    std::vector<uint64_t> sizes(grid->tile_count);
    // Gives 1, 8, 2, 9, 3 and so on, between 1 and 13. Neighbours differ, so swapped tiles change
    // the blob, and no size is zero, which the writer would refuse.
    for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = 1 + (i * 7) % 13;
    const Frames frames(sizes);
    auto blob = frames.write(path, d);
    ASSERT_TRUE(blob) << blob.error();
    auto indexed = build_blob_from_file(path.c_str());
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_EQ(*indexed, *blob);

    auto offset = base_offset(d);
    ASSERT_TRUE(offset);
    auto h = parse_blob(*blob);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->first_tile_offset, *offset);
    if (d.alignment != 0) {
      EXPECT_EQ(*offset % d.alignment, 0u);
    }

    // The head ends in zeros up to the first tile when it was raised.
    const auto file = slurp(path);
    // The payloads lie back to back after the head, so the first tile offset plus all sizes must
    // be the exact file length.
    uint64_t total = h->first_tile_offset;
    for (uint64_t s : sizes) total += s;
    EXPECT_EQ(file.size(), total);
    if (d.alignment != 0) {
      auto unaligned = d;
      unaligned.alignment = 0;
      // With alignment 0 the base offset is where the directory's values end. For the 1000 x 1000
      // case that is 868, so bytes 868 to 4095 must be zero.
      const uint64_t values_end = *base_offset(unaligned);
      for (uint64_t i = values_end; i < h->first_tile_offset; ++i) ASSERT_EQ(file[i], 0) << i;
    }
    VSIUnlink(path.c_str());
  }
}

// Each case breaks one rule, or two where the order of the checks matters, and expects the exact
// text. The frame count is checked against the grid, then tiles are judged in index order: an
// empty tile 1 is reported before a null tile 3.
TEST(WriteFile, RefusedBeforeTheFileIsOpened) {
  auto& fs = mavo_test::scripted_fs();
  const char* path = "/vsiscripted/refused.tif";
  // One byte backs every frame, whatever size a case declares. That works only because each case
  // is refused before a payload is read.
  const uint8_t byte = 7;
  const uint8_t* one[] = {&byte, &byte, &byte, &byte};
  struct Case {
    const char* name;
    WriteDesc d;
    std::vector<const uint8_t*> tiles;
    std::vector<uint64_t> sizes;
    std::string text;
  };
  WriteDesc bad_crs = desc(16, 16, 16, 1);
  const double t[6] = {1, 0, 0, 0, -1, 0};
  // A transform goes with the CRS because srs alone would already be refused by the rule that the
  // two come together.
  bad_crs.transform = t;
  bad_crs.srs = "bogus";
  const Case cases[] = {
      {"bad description",
       desc(0, 16, 16, 1),
       {one[0]},
       {1},
       "image is 0x16, both dimensions must be non-zero"},
      {"no tiles", desc(16, 16, 16, 1), {}, {}, "expected 1 frames for this grid, got 0"},
      {"too many",
       desc(16, 16, 16, 1),
       {one[0], one[1]},
       {1, 1},
       "expected 1 frames for this grid, got 2"},
      {"first fault wins",
       desc(32, 32, 16, 1),
       {one[0], one[1], one[2], nullptr},
       {1, 0, 1, 1},
       "tile 1 has an empty payload, mavo forbids sparse tiles"},
      {"null", desc(32, 16, 16, 1), {one[0], nullptr}, {1, 1}, "tile 1 is null"},
      // The size alone is judged; a 4 GiB - 1 frame passes its check.
      {"largest size passes",
       desc(32, 16, 16, 1),
       {one[0], nullptr},
       {UINT32_MAX, 1},
       "tile 1 is null"},
      {"oversized",
       desc(32, 16, 16, 1),
       {one[0], one[1]},
       {1, uint64_t{1} << 32},
       "tile 1 is 4294967296 bytes, over the uint32 the header holds"},
      {"bad crs", bad_crs, {one[0]}, {1}, "unrecognised CRS: bogus"},
  };
  for (const Case& c : cases) {
    auto r = write_file(path, c.d, c.tiles.data(), c.sizes.data(), c.tiles.size());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // Opening the path for writing would have left an entry here, so an empty map shows that no case
  // got that far.
  EXPECT_TRUE(fs.files.empty());
}

// A /vsimem file over a buffer it does not own keeps its capacity: a disk
// that fills up after so many bytes.
void make_fixed_file(const std::string& path, size_t capacity) {
  // Static because the memory file goes on using this storage after the function returns.
  // Successive calls share it, so only one such file may be in use at a time.
  static uint8_t buffer[1024];
  // A fatal assertion returns from this helper only, not from the test that called it.
  ASSERT_LE(capacity, sizeof buffer);
  VSILFILE* fp = VSIFileFromMemBuffer(path.c_str(), buffer, capacity, FALSE);
  ASSERT_NE(fp, nullptr);
  VSIFCloseL(fp);
}

TEST(WriteFile, FailedWriteLeavesNoFile) {
  // Head of a 32 x 16 one-band file: 13 entries, TileOffsets outside.
  const uint64_t head = 308;
  const Frames frames({100, 100});
  const std::string path = "/vsimem/writer_test/full.tif";
  CPLPushErrorHandler(CPLQuietErrorHandler);  // GDAL reports each refused growth
  // The capacities cut the head one byte short at 307, the second tile after 5 of its bytes at
  // 413, and the last tile by one byte at 507.
  for (const uint64_t capacity : {head - 1, head + 100 + 5, head + 200 - 1}) {
    make_fixed_file(path, capacity);
    auto r = frames.write(path, desc(32, 16, 16, 1));
    ASSERT_FALSE(r) << capacity;
    EXPECT_EQ(r.error(), "write to " + path + " failed") << capacity;
    EXPECT_FALSE(exists(path)) << capacity;
  }
  CPLPopErrorHandler();
  // At exactly 508 bytes the same write succeeds, so the failures above come from the capacity and
  // not from the setup.
  make_fixed_file(path, head + 200);
  ASSERT_TRUE(frames.write(path, desc(32, 16, 16, 1)));
  EXPECT_EQ(slurp(path).size(), head + 200);
  VSIUnlink(path.c_str());
}

TEST(WriteFile, FailedCloseIsAFailedWrite) {
  auto& fs = mavo_test::scripted_fs();
  // The writes themselves succeed here. Buffered data can still be lost at close, so its result
  // must count too.
  fs.fail_close = true;
  const Frames frames({100});
  auto r = frames.write("/vsiscripted/close.tif", desc(16, 16, 16, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write to /vsiscripted/close.tif failed");
  // A short write ends the writing: no tile follows a cut head.
  mavo_test::scripted_fs().write_budget = 10;
  r = frames.write("/vsiscripted/cut.tif", desc(16, 16, 16, 1));
  ASSERT_FALSE(r);
  // The head alone is 292 bytes, so 10 bytes means it was cut. Had the 100-byte tile still been
  // attempted, more could have followed.
  EXPECT_EQ(fs.files["/vsiscripted/cut.tif"].size(), 10u);
}

TEST(WriteFile, OpenFailureAndLongPaths) {
  const Frames frames({10});
  auto r = frames.write("/nonexistent_dir_of_mavo/x.tif", desc(16, 16, 16, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not open /nonexistent_dir_of_mavo/x.tif for writing");

  const std::string path = "/nonexistent_dir_of_mavo/" + std::string(300, 'p');
  r = frames.write(path, desc(16, 16, 16, 1));
  ASSERT_FALSE(r);
  // The full text would begin with 15 + 25 + 300 = 340 characters. Messages end at 255, so the cut
  // falls inside the path and the closing words are gone.
  EXPECT_EQ(r.error(), ("could not open " + path).substr(0, 255));
}

}  // namespace
}  // namespace mavo
