/*
 * Checks the steps before decoding: build_plan, which cuts a window into tile tasks,
 * check_data_fits, which compares the header's tile extent with the file size, and FileReader,
 * which fetches the bytes. Planning is pure arithmetic on the header, so those tests use synthetic
 * headers and a null reader. The other tests open small files in memory, some scripted to fail
 * when seeking.
 */
#include "core/read/plan.hpp"

#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/read/file_reader.hpp"
#include "support/scripted_vsi.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

using mavo_test::ImageSpec;

TEST(BuildPlan, CroppedEdgeTilesAndOverlap) {
  // 1000 x 700 with 256-pixel tiles: tile column 3 is 232 wide, row 2 is
  // 188 high.
  const Header h = mavo_test::synthetic_header({1000, 700, 256, 1, MAVO_DTYPE_UINT16});
  std::vector<uint8_t> dst(600 * 100 * 2);
  const int bands[] = {1};
  // The window covers columns 200 to 799 and rows 600 to 699. That touches tile columns 0 to 3,
  // all in tile row 2, which starts at row 512; hence src_row 600 - 512 = 88.
  const Plan plan = build_plan(h, nullptr, 200, 600, 600, 100, dst.data(), bands, 2, 1200, 0);
  ASSERT_EQ(plan.tasks.size(), 4u);
  EXPECT_EQ(plan.tile_spec.tile_width, 256);
  EXPECT_EQ(plan.tile_spec.bytes_per_sample, 2);
  EXPECT_EQ(plan.tile_spec.tile_bytes, 256u * 256u * 2u);
  for (uint32_t tx = 0; tx < 4; ++tx) {
    const TileTask& t = plan.tasks[tx];
    EXPECT_EQ(t.file_offset, h.tile_offsets[2 * h.tiles_x + tx]);
    EXPECT_EQ(t.direct_dst, nullptr);
    EXPECT_EQ(t.src_row, 88u);
    EXPECT_EQ(t.rows, 100u);
  }
  const TileTask& last = plan.tasks[3];
  // The pitch counts samples, not bytes: 1000 - 768 = 232. The window ends at column 800, so 800 -
  // 768 = 32 columns of this tile are used.
  EXPECT_EQ(last.row_pitch, 232u);
  EXPECT_EQ(last.decoded_size, 232u * 188u * 2u);
  EXPECT_EQ(last.src_col, 0u);
  EXPECT_EQ(last.cols, 32u);
  EXPECT_EQ(last.copy_dst, dst.data() + (768 - 200) * 2);
  EXPECT_EQ(plan.tasks[0].src_col, 200u);
  EXPECT_EQ(plan.tasks[0].cols, 56u);
  EXPECT_EQ(plan.tasks[0].copy_dst, dst.data());
}

TEST(BuildPlan, DirectOnlyWhenTheDestinationHasTheDecodedLayout) {
  // One tile column, three tile rows (the last one cropped to 44 rows).
  const Header h = mavo_test::synthetic_header({64, 300, 128, 1, MAVO_DTYPE_INT32});
  std::vector<uint8_t> dst(64 * 300 * 4);
  const int bands[] = {1};
  // Each destination row is 64 * 4 = 256 bytes with no gaps, just as the tile decodes, so tiles
  // can be decoded in place. Each full tile above takes 128 * 256 bytes.
  const Plan direct = build_plan(h, nullptr, 0, 0, 64, 300, dst.data(), bands, 4, 256, 0);
  ASSERT_EQ(direct.tasks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(direct.tasks[i].direct_dst, dst.data() + i * 128 * 256);
    EXPECT_EQ(direct.tasks[i].copy_dst, nullptr);
    EXPECT_EQ(direct.tasks[i].cols, 0u);
  }
  EXPECT_EQ(direct.tasks[2].decoded_size, 64u * 44u * 4u);

  std::vector<uint8_t> wide(64 * 300 * 8);
  // A pixel step of 8 leaves a gap after each 4-byte sample, so no tile can be decoded straight
  // into the buffer.
  const Plan copies = build_plan(h, nullptr, 0, 0, 64, 300, wide.data(), bands, 8, 512, 4);
  for (const TileTask& t : copies.tasks) EXPECT_EQ(t.direct_dst, nullptr);
}

TEST(BuildPlan, RepeatedBandsAndStorageIndex) {
  const Header h = mavo_test::synthetic_header({300, 300, 128, 3, MAVO_DTYPE_UINT8}, 500, 1);
  // Sizes all 1, so a tile's offset tells its storage index.
  std::vector<uint8_t> dst(2 * 10 * 10);
  const int bands[] = {2, 2};
  const Plan plan = build_plan(h, nullptr, 260, 130, 10, 10, dst.data(), bands, 1, 10, 100);
  ASSERT_EQ(plan.tasks.size(), 2u);
  // The bands of one tile position are stored next to each other. Pixel (260, 130) lies in tile
  // column 2, row 1 of a grid 3 wide, so band 2 has index (3 + 2) * 3 + 1 = 16 and offset 516.
  // Asking for the band twice gives two tasks with the same source, one band step apart in the
  // destination.
  const uint64_t index = (1 * h.tiles_x + 2) * 3 + 2 - 1;
  EXPECT_EQ(plan.tasks[0].file_offset, 500 + index);
  EXPECT_EQ(plan.tasks[1].file_offset, 500 + index);
  EXPECT_EQ(plan.tasks[1].copy_dst - plan.tasks[0].copy_dst, 100);
  EXPECT_EQ(plan.tasks[0].compressed_size, 1u);
}

// Writes a file of a chosen size and checks a header against it. Only the size matters, not the
// content. The destructor removes the file even when an assertion ends the test early.
class DataFits : public ::testing::Test {
 protected:
  std::string path = mavo_test::vsimem_path("fits");
  void write(size_t size) {
    VSILFILE* fp = VSIFOpenL(path.c_str(), "wb");
    std::vector<uint8_t> bytes(size);
    VSIFWriteL(bytes.data(), 1, size, fp);
    VSIFCloseL(fp);
  }
  ~DataFits() override { VSIUnlink(path.c_str()); }
  Status check(const Header& h) {
    VSILFILE* fp = VSIFOpenL(path.c_str(), "rb");
    Status s = check_data_fits(h, reinterpret_cast<VSIVirtualHandle*>(fp));
    // The check has to leave the handle at the start of the file, whatever it does to find the
    // size.
    EXPECT_EQ(VSIFTellL(fp), 0u);
    VSIFCloseL(fp);
    return s;
  }
};

TEST_F(DataFits, LastTileMustEndInsideTheFile) {
  const Header h = mavo_test::synthetic_header({20, 20, 16, 2, MAVO_DTYPE_UINT8}, 100, 7);
  // A 20 x 20 image in 16-pixel tiles has 2 x 2 tiles for each of 2 bands, so 8 tiles of 7 bytes
  // after offset 100 end at 156.
  const uint64_t end = 100 + 8 * 7;
  write(end);
  EXPECT_TRUE(check(h));
  write(end - 1);
  const Status s = check(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "tile data needs 156 bytes, file has 155");
}

TEST_F(DataFits, WithoutTilesTheFirstOffsetIsNeeded) {
  Header h;
  h.first_tile_offset = 64;
  write(64);
  EXPECT_TRUE(check(h));
  write(63);
  ASSERT_FALSE(check(h));
  EXPECT_EQ(check(h).error(), "tile data needs 64 bytes, file has 63");
}

TEST_F(DataFits, UnseekableFileCannotBeSized) {
  const std::string p =
      mavo_test::scripted_put("unseekable", std::vector<uint8_t>(10), {.fail_seek = true});
  VSILFILE* fp = VSIFOpenL(p.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  const Status s = check_data_fits(Header{}, reinterpret_cast<VSIVirtualHandle*>(fp));
  VSIFCloseL(fp);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not size the file");
}

// Byte i holds the value i, so the first byte read at offset 100 must be 100. A read of 16 at
// offset 250 returns the 6 bytes left before the end, and a failed seek returns 0: the count is
// how a caller learns of trouble.
TEST(FileReader, ReadsPositionallyOrBySeekAndRead) {
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const std::string plain = mavo_test::scripted_put("reader", data);
  const std::string broken = mavo_test::scripted_put("reader_noseek", data, {.fail_seek = true});
  const std::string mem = mavo_test::vsimem_path("reader");
  VSILFILE* w = VSIFOpenL(mem.c_str(), "wb");
  VSIFWriteL(data.data(), 1, data.size(), w);
  VSIFCloseL(w);

  struct Case {
    std::string path;
    bool pread;
    size_t want_full, want_tail;
  };
  const Case cases[] = {{mem, true, 16, 6}, {plain, false, 16, 6}, {broken, false, 0, 0}};
  for (const Case& c : cases) {
    VSILFILE* fp = VSIFOpenL(c.path.c_str(), "rb");
    ASSERT_NE(fp, nullptr) << c.path;
    FileReader reader(reinterpret_cast<VSIVirtualHandle*>(fp));
    EXPECT_EQ(reader.has_pread, c.pread) << c.path;
    std::vector<uint8_t> got(16, 0xee);
    EXPECT_EQ(reader.read(100, 16, got.data()), c.want_full) << c.path;
    if (c.want_full == 16) {
      EXPECT_EQ(got[0], 100);
    }
    EXPECT_EQ(reader.read(250, 16, got.data()), c.want_tail) << c.path;
    VSIFCloseL(fp);
  }
  VSIUnlink(mem.c_str());
}

}  // namespace
}  // namespace mavo
