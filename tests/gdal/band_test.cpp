/*
 * Checks single-band reads against the source samples that the fixture generated. Pixels are
 * fetched by three routes: whole blocks into a caller's buffer, blocks through GDAL's cache, and a
 * RasterIO window. Mismatches are counted per block or window and asserted once, so a broken tile
 * gives one failure and not thousands. The last test damages a stored frame before opening the
 * file and follows the error.
 */
#include "core/gdal/band.hpp"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gdal/driver_fixture.hpp"

namespace {

using mavo_test::DatasetPtr;
using mavo_test::MessageLog;
using mavo_test::rgb16;
using mavo_test::TestFile;

// Band::IRasterIO is protected; tests reach it through a public alias.
struct BandAccess : mavo::Band {
  using mavo::Band::IRasterIO;
};

TEST(BandReadBlock, WholeAndEdgeBlocksHoldTheirTile) {
  const TestFile& f = rgb16();
  DatasetPtr ds(mavo_test::open_file(f, "4"));
  ASSERT_TRUE(ds);
  struct Case {
    int band, bx, by;
  };
  // (3, 2) of band 2 is storage tile 34, cropped to 232 x 188.
  const Case cases[] = {{1, 0, 0}, {2, 3, 2}, {3, 1, 2}, {3, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "band " << c.band << " block " << c.bx << "," << c.by);
    const uint8_t fill = 0xC3;
    // The buffer has the full block size, 131072 bytes, even where the tile is cropped. Source
    // bytes never exceed 78 (63 + 15 in pattern_byte), so 0xC3 cannot be mistaken for a sample.
    std::vector<uint8_t> block(256 * 256 * 2, fill);
    ASSERT_EQ(ds->GetRasterBand(c.band)->ReadBlock(c.bx, c.by, block.data()), CE_None);
    const int cw = std::min(1000 - c.bx * 256, 256);
    const int ch = std::min(700 - c.by * 256, 256);
    int bad = 0;
    for (int r = 0; r < 256; ++r) {
      for (int col = 0; col < 256; ++col) {
        // Rows stay 256 samples apart in a cropped block too: in the 232-wide tile, row 1 starts
        // at byte 512, not at 464.
        const uint8_t* got = block.data() + (static_cast<size_t>(r) * 256 + col) * 2;
        if (r < ch && col < cw) {
          bad += std::memcmp(got, f.sample(c.band, c.by * 256 + r, c.bx * 256 + col), 2) != 0;
        } else {
          // GDAL's buffer outside the cropped tile is left alone.
          bad += got[0] != fill || got[1] != fill;
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(BandReadBlock, BlockCacheServesRasterIOOfTheBand) {
  // GDAL's default band RasterIO path goes through the block cache.
  const TestFile& f = rgb16();
  DatasetPtr ds(mavo_test::open_file(f));
  ASSERT_TRUE(ds);
  GDALRasterBand* band = ds->GetRasterBand(3);
  for (int by = 0; by < 3; ++by) {
    for (int bx = 0; bx < 4; ++bx) {
      GDALRasterBlock* block = band->GetLockedBlockRef(bx, by);
      ASSERT_NE(block, nullptr);
      const auto* data = static_cast<const uint8_t*>(block->GetDataRef());
      const int cw = std::min(1000 - bx * 256, 256);
      const int ch = std::min(700 - by * 256, 256);
      int bad = 0;
      for (int r = 0; r < ch; ++r) {
        bad += std::memcmp(data + static_cast<size_t>(r) * 256 * 2,
                           f.sample(3, by * 256 + r, bx * 256), static_cast<size_t>(cw) * 2) != 0;
      }
      // GetLockedBlockRef returns the block locked, so the lock is dropped once the data has been
      // compared; a block left locked could not be evicted from the cache.
      block->DropLock();
      EXPECT_EQ(bad, 0) << bx << "," << by;
    }
  }
}

TEST(BandRasterIO, IsTheDatasetReadOfThatBandAlone) {
  const TestFile& f = rgb16();
  DatasetPtr ds(mavo_test::open_file(f));
  ASSERT_TRUE(ds);
  GDALRasterBand* band = ds->GetRasterBand(2);
  // Native, with a pixel spacing of two samples.
  std::vector<uint16_t> buf(2 * 300 * 20, 0);
  // The window covers columns 100 to 399 and rows 500 to 519, so it crosses the tile borders at
  // column 256 and row 512 and draws on four tiles.
  ASSERT_EQ(band->RasterIO(GF_Read, 100, 500, 300, 20, buf.data(), 300, 20, GDT_UInt16, 4, 4 * 300,
                           nullptr),
            CE_None);
  int bad = 0;
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 300; ++c) {
      bad += std::memcmp(&buf[(static_cast<size_t>(r) * 300 + c) * 2],
                         f.sample(2, 500 + r, 100 + c), 2) != 0;
    }
  }
  EXPECT_EQ(bad, 0);

  // Below GDAL's own checks, a write reaches the dataset's refusal.
  MessageLog log;
  // The using-declaration makes the name accessible but the member still belongs to mavo::Band, so
  // the pointer applies to a plain Band and no cast to BandAccess is needed.
  auto io = &BandAccess::IRasterIO;
  EXPECT_EQ((static_cast<mavo::Band*>(band)->*io)(GF_Write, 0, 0, 10, 10, buf.data(), 10, 10,
                                                  GDT_UInt16, 0, 0, nullptr),
            CE_Failure);
  EXPECT_EQ(log.last(), "mavo: dataset is read-only");
}

TEST(BandReadBlock, CorruptFrameFailsWithOneMessage) {
  const TestFile f =
      mavo_test::make_file("/vsimem/mavo_gdal_band/corrupt.tif", 64, 40, 32, 2, MAVO_DTYPE_UINT8);
  // Band 2 of the bottom-right (cropped) tile: storage index 7.
  ASSERT_NO_FATAL_FAILURE(mavo_test::corrupt_frame(f, 7, 0xA5));
  DatasetPtr ds(mavo_test::open_file(f));
  ASSERT_TRUE(ds);
  std::vector<uint8_t> block(32 * 32);
  MessageLog log;
  // Band 1 of the same tile is storage index 6, an intact frame, so it must still decode and leave
  // the log empty for the count below.
  EXPECT_EQ(ds->GetRasterBand(1)->ReadBlock(1, 1, block.data()), CE_None);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(ds->GetRasterBand(2)->ReadBlock(1, 1, block.data()), CE_Failure);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].text.rfind("mavo: OpenZL decode failed: ", 0), 0u)
      << log.messages[0].text;
}

}  // namespace
