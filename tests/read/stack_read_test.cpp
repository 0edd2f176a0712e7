/*
 * Checks read_stack, which reads one window from several files of the same shape into a single
 * buffer. Paths and headers are parallel lists, n_index picks images by 1-based number, and the
 * position in n_index decides where each image lands. Good reads are compared with a buffer that
 * place_window fills from the original samples. A failed read returns a text in its Status, and
 * take_read_status() gives the matching code: 2 for refused arguments or files that do not open, 4
 * for a file that is too short, 7 for a custom codec.
 */
#include "core/read/stack_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/read/window_read.hpp"
#include "support/cpl_capture.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

using mavo_test::CplCapture;
using mavo_test::FrameKind;
using mavo_test::FrameSpec;
using mavo_test::ImageSpec;

// In 32-pixel tiles this gives a 3 x 2 grid whose last column is 6 wide and last row 18 high, so
// whole-image reads also cover cropped tiles.
const ImageSpec k_image{70, 50, 32, 2, MAVO_DTYPE_INT16};

// A set of files of one shape, each with its own samples. paths and headers point into files, so
// they hold only until an entry of files is replaced or moved.
struct Stack {
  std::vector<std::vector<uint8_t>> samples;
  std::vector<mavo_test::TestFile> files;
  std::vector<const char*> paths;
  std::vector<const Header*> headers;

  explicit Stack(int count, const ImageSpec& image = k_image) {
    for (int i = 0; i < count; ++i) {
      samples.push_back(mavo_test::make_samples(image, 50 + i));
      files.push_back(
          mavo_test::make_test_file(mavo_test::vsimem_path("stack"), image, samples.back()));
    }
    // Pointers are collected only after the loop, because a growing vector may move its elements.
    refresh();
  }
  // Call this again after assigning to an entry of files: the old path pointer may refer to a
  // string that is gone.
  void refresh() {
    paths.clear();
    headers.clear();
    for (const auto& f : files) {
      paths.push_back(f.path.c_str());
      headers.push_back(&f.header);
    }
  }
};

TEST(ReadStack, ReorderedAndRepeatedImagesLandOnTheirPositions) {
  Stack s(3);
  // Image 3 is wanted at positions 0 and 2 and image 1 at position 1, so image numbers and output
  // positions cannot be confused unnoticed.
  const std::vector<int> n_index = {3, 1, 3};
  const std::vector<int> bands = {2, 1};
  for (const char* pattern : {"n b y x", "y x n b", "(n b) y x"}) {
    for (const int threads : {1, 3}) {
      auto layout = compile_layout(pattern, 3, 2, 20, 45);
      ASSERT_TRUE(layout);
      std::vector<uint8_t> dst(3 * 2 * 20 * 45 * 2, 0xcd);
      // Rows 25 to 44 and columns 10 to 54 both cross the tile border at 32, so each image and
      // band is put together from four tiles.
      const Status st = read_stack(s.paths, s.headers, n_index, bands, 25, 20, 10, 45, *layout,
                                   dst.data(), threads);
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(take_read_status(), 0);
      std::vector<uint8_t> want(dst.size());
      for (size_t j = 0; j < n_index.size(); ++j) {
        mavo_test::place_window(want, k_image, s.samples[n_index[j] - 1], bands, 25, 20, 10, 45,
                                *layout, static_cast<int64_t>(j));
      }
      EXPECT_TRUE(dst == want) << pattern << " threads " << threads;
    }
  }
}

// Headers must agree on the image's shape, but each file's tiles have to be found through its own
// offsets and sizes.
TEST(ReadStack, FilesMayDifferInWhereTheirTilesLie) {
  Stack s(2);
  // Constant samples compress to much smaller frames than noise.
  s.samples[1].assign(s.samples[1].size(), 0);
  s.files[1] = mavo_test::make_test_file(mavo_test::vsimem_path("stack_flat"), k_image,
                                         s.samples[1], FrameSpec{16});
  s.refresh();
  // If both files had equal tile sizes, using the wrong header would go unnoticed and the test
  // would prove nothing.
  ASSERT_NE(s.files[0].header.tile_sizes, s.files[1].header.tile_sizes);
  auto layout = compile_layout("n b y x", 2, 2, 50, 70);
  std::vector<uint8_t> dst(2 * 2 * 50 * 70 * 2);
  const std::vector<int> bands = {1, 2};
  ASSERT_TRUE(read_stack(s.paths, s.headers, std::vector<int>{2, 1}, bands, 0, 50, 0, 70, *layout,
                         dst.data(), 2));
  std::vector<uint8_t> want(dst.size());
  mavo_test::place_window(want, k_image, s.samples[1], bands, 0, 50, 0, 70, *layout, 0);
  mavo_test::place_window(want, k_image, s.samples[0], bands, 0, 50, 0, 70, *layout, 1);
  EXPECT_TRUE(dst == want);
}

TEST(ReadStack, ChecksRunInOrderWithExactTexts) {
  Stack s(3);
  // These headers belong to no file; they only have to differ from k_image in one property each.
  const Header taller = mavo_test::synthetic_header({70, 51, 32, 2, MAVO_DTYPE_INT16});
  const Header fewer = mavo_test::synthetic_header({70, 50, 32, 1, MAVO_DTYPE_INT16});
  const Header retiled = mavo_test::synthetic_header({70, 50, 16, 2, MAVO_DTYPE_INT16});
  const Header other = mavo_test::synthetic_header({70, 50, 32, 2, MAVO_DTYPE_UINT16});
  const char* p1 = s.paths[0];
  const char* p2 = s.paths[1];
  const char* p3 = s.paths[2];
  const Header* h1 = s.headers[0];
  const Header* h2 = s.headers[1];
  const Header* h3 = s.headers[2];

  struct Case {
    const char* name;
    std::vector<const char*> paths;
    std::vector<const Header*> headers;
    std::vector<int> n_index;
    std::vector<int> bands;
    std::string text;
  };
  // Several rows hold two faults to fix which one is reported. A null header at index 1 comes
  // before a null path at index 2, and the band count of file 2 before the size of file 3.
  const Case cases[] = {
      {"lengths",
       {p1, p2, p3},
       {h1, h2},
       {1},
       {1},
       "paths and headers must be non-empty and the same length"},
      {"empty", {}, {}, {1}, {1}, "paths and headers must be non-empty and the same length"},
      {"null header first", {p1, nullptr}, {nullptr, h2}, {1}, {1}, "null spec at index 1"},
      {"null path", {p1, nullptr}, {h1, h2}, {1}, {1}, "null path at index 2"},
      {"file 2 first",
       {p1, p2, p3},
       {h1, &fewer, &taller},
       {1},
       {1},
       "image 2: band count mismatch"},
      {"size", {p1, p2}, {h1, &taller}, {1}, {1}, "image 2: image size mismatch"},
      {"tiles", {p1, p2}, {h1, &retiled}, {1}, {1}, "image 2: tile size mismatch"},
      {"dtype", {p1, p2}, {h1, &other}, {1}, {1}, "image 2: dtype mismatch"},
      {"no images", {p1, p2, p3}, {h1, h2, h3}, {}, {1}, "no images selected"},
      {"n=0", {p1, p2, p3}, {h1, h2, h3}, {1, 0}, {1}, "n=0 out of range [1, 3]"},
      {"n=4", {p1, p2, p3}, {h1, h2, h3}, {4}, {1}, "n=4 out of range [1, 3]"},
      {"band", {p1, p2, p3}, {h1, h2, h3}, {1}, {3}, "band 3 out of range [1, 2]"},
      {"open", {p1, "/vsimem/none.tif"}, {h1, h2}, {1, 2}, {1}, "could not open: /vsimem/none.tif"},
      {"directory", {p1, "/"}, {h1, h2}, {1, 2}, {1}, "could not open: /"},
  };
  auto layout = compile_layout("n b y x", 4, 1, 1, 1);
  std::vector<uint8_t> dst(64);
  for (const auto& c : cases) {
    const Status st =
        read_stack(c.paths, c.headers, c.n_index, c.bands, 0, 1, 0, 1, *layout, dst.data(), 1);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.text) << c.name;
    EXPECT_EQ(take_read_status(), 2) << c.name;
  }
  // The image is 70 wide, so column 70 is the first one outside it.
  const Status window = read_stack(s.paths, s.headers, std::vector<int>{1}, std::vector<int>{1}, 0,
                                   1, 70, 1, *layout, dst.data(), 1);
  EXPECT_EQ(window.error(), "requested window out of bounds");
}

// The first file is intact, yet none of its tiles may be decoded: the untouched 0xcd fill shows
// that all sizes are checked before any tile is written.
TEST(ReadStack, ShortSecondFileIsStatusFourBeforeAnyTileDecodes) {
  Stack s(2);
  // The last tile ends the data, so cutting 3 bytes off this end leaves the file just too short.
  const uint64_t end = s.files[1].header.tile_offsets.back() + s.files[1].header.tile_sizes.back();
  mavo_test::truncate_file(s.files[1].path, end - 3);
  auto layout = compile_layout("n b y x", 2, 2, 50, 70);
  std::vector<uint8_t> dst(2 * 2 * 50 * 70 * 2, 0xcd);
  const Status st = read_stack(s.paths, s.headers, std::vector<int>{1, 2}, std::vector<int>{1, 2},
                               0, 50, 0, 70, *layout, dst.data(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "image 2: tile data needs " + std::to_string(end) + " bytes, file has " +
                            std::to_string(end - 3));
  EXPECT_EQ(take_read_status(), 4);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xcd; }));
}

TEST(ReadStack, TileMessagesNameTheImage) {
  Stack s(3);
  s.files[2] = mavo_test::make_test_file(mavo_test::vsimem_path("stack_custom"), k_image,
                                         s.samples[2], FrameSpec{24, FrameKind::custom, 0x9999});
  s.refresh();
  auto layout = compile_layout("n b y x", 2, 1, 10, 10);
  std::vector<uint8_t> dst(2 * 10 * 10 * 2);
  CplCapture capture;
  // Image 3 sits at output position 2, and the message must give the image number. Its codec id
  // 0x9999 is printed as 39321. The returned text is only "read failed"; the reason is in the CPL
  // message.
  const Status st = read_stack(s.paths, s.headers, std::vector<int>{1, 3}, std::vector<int>{2}, 0,
                               10, 0, 10, *layout, dst.data(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "read failed");
  EXPECT_EQ(take_read_status(), 7);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text,
            "mavo: file uses an unknown OpenZL custom codec (CTid 39321) (image 3)");
}

}  // namespace
}  // namespace mavo
