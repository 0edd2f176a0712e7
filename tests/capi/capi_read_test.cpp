// mavo_compile_layout, mavo_read and mavo_read_stack through the C interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/read/layout.hpp"
#include "mavo.h"
#include "support/scripted_vsi.hpp"
#include "support/test_files.hpp"

namespace {

using mavo_test::FrameKind;
using mavo_test::FrameSpec;
using mavo_test::ImageSpec;

// Maps the null that means "no error" to a printable text, so tests can compare a cleared state
// with a plain string and no std::string is ever built from null.
std::string last_error() {
  const char* e = mavo_last_error();
  return e ? e : "<null>";
}

// Deleter for SpecPtr. It releases the handle on each way out of a test, including the early
// return of a failed ASSERT.
struct SpecFree {
  void operator()(mavo_spec* s) const { mavo_spec_destroy(s); }
};
using SpecPtr = std::unique_ptr<mavo_spec, SpecFree>;

// A file with its parsed spec handle and source samples.
struct CFile {
  // The image description and its samples are kept beside the file, because expected() computes
  // reference output from them without reading the file back.
  ImageSpec image;
  std::vector<uint8_t> samples;
  mavo_test::TestFile file;
  SpecPtr spec;

  // Makes the samples from the seed, writes them as a test file, then parses the blob that came
  // with the file. The check is an EXPECT because the fatal gtest assertions cannot be used in a
  // constructor; if parsing fails, the test carries on and its reads report the trouble.
  CFile(const ImageSpec& img, uint32_t seed, const FrameSpec& frame = {}) : image(img) {
    samples = mavo_test::make_samples(image, seed);
    file = mavo_test::make_test_file(mavo_test::vsimem_path("capi"), image, samples, frame);
    mavo_spec* s = nullptr;
    EXPECT_EQ(mavo_spec_parse(file.blob.data(), file.blob.size(), &s), MAVO_OK);
    spec.reset(s);
  }
  // The pointer belongs to the path string inside this object and is valid only while the object
  // lives and stays where it is.
  const char* path() const { return file.path.c_str(); }

  // Computes what a read should return for one image, as a reference for mavo_read: the pattern is
  // compiled for the requested extents, then the window is copied out of the source samples. The
  // pattern must be valid, since the layout is dereferenced unchecked.
  std::vector<uint8_t> expected(const std::vector<int>& bands, int y_off, int y_size, int x_off,
                                int x_size, const char* pattern) const {
    auto layout =
        mavo::compile_layout(pattern, 1, static_cast<int64_t>(bands.size()), y_size, x_size);
    // The size is in bytes. Two bands of 20 x 30 uint16 samples give 2 * 20 * 30 * 2 = 2400.
    std::vector<uint8_t> out(bands.size() * y_size * x_size * mavo_test::sample_bytes(image.dtype));
    mavo_test::place_window(out, image, samples, bands, y_off, y_size, x_off, x_size, *layout);
    return out;
  }
};

// 90 wide and 60 high with three bands of 2-byte samples, so a full read takes 3 * 60 * 90 * 2 =
// 32400 bytes. As width and height differ, swapped axes would change the result.
const ImageSpec k_rgb{90, 60, 32, 3, MAVO_DTYPE_UINT16};

TEST(CompileLayoutC, FillsTheRecord) {
  mavo_layout out;
  ASSERT_EQ(mavo_compile_layout("b y x", 1, 3, 100, 200, &out), MAVO_OK);
  EXPECT_EQ(last_error(), "<null>");
  EXPECT_EQ(out.ndim, 3);
  // The shape follows the order of the pattern and is packed to the left; slots from ndim on are
  // 0.
  EXPECT_EQ(std::vector<int64_t>(out.shape, out.shape + 4), (std::vector<int64_t>{3, 100, 200, 0}));
  // Strides count elements and sit in the fixed order n, b, y, x, whatever the pattern says. For
  // "b y x" a band step is 100 * 200 = 20000, a row step 200 and a column step 1; n is not in the
  // pattern and gets 0.
  EXPECT_EQ(std::vector<int64_t>(out.strides, out.strides + 4),
            (std::vector<int64_t>{0, 20000, 200, 1}));
  EXPECT_EQ(out.canonical_order, 1);
  ASSERT_EQ(mavo_compile_layout("y x b", 1, 3, 100, 200, &out), MAVO_OK);
  // With bands innermost, a band step is 1, a column step 3 and a row step 200 * 3 = 600.
  EXPECT_EQ(std::vector<int64_t>(out.strides, out.strides + 4),
            (std::vector<int64_t>{0, 1, 600, 3}));
  EXPECT_EQ(out.canonical_order, 0);
  ASSERT_EQ(mavo_compile_layout("(b y x)", 1, 3, 100, 200, &out), MAVO_OK);
  EXPECT_EQ(out.ndim, 1);
  // Parentheses merge axes into one, here 3 * 100 * 200 = 60000 elements, so a single shape slot
  // is used.
  EXPECT_EQ(std::vector<int64_t>(out.shape, out.shape + 4), (std::vector<int64_t>{60000, 0, 0, 0}));
}

TEST(CompileLayoutC, FailuresLeaveTheRecordAlone) {
  mavo_layout out;
  // A known byte pattern across the whole record lets the memcmp at the end notice a write to any
  // field.
  std::memset(&out, 0x5a, sizeof out);
  const mavo_layout before = out;
  EXPECT_EQ(mavo_compile_layout(nullptr, 1, 1, 1, 1, &out), MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "mavo_compile_layout: null argument");
  EXPECT_EQ(mavo_compile_layout("b y x", 1, 1, 1, 1, nullptr), MAVO_ERR_ARGUMENT);
  EXPECT_EQ(mavo_compile_layout("b y", 1, 1, 1, 1, &out), MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "pattern must contain b, y, x");
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(ReadC, DefaultsAndBandOrder) {
  const CFile f(k_rgb, 1);
  std::vector<uint8_t> dst(3 * 60 * 90 * 2);
  // Null bands with a count of 0 select all three bands, and a null pattern gives the same band,
  // row, column order as the source samples, so the result can be compared directly.
  ASSERT_EQ(mavo_read(f.path(), f.spec.get(), nullptr, 0, 0, 60, 0, 90, nullptr, 1, dst.data(),
                      dst.size()),
            MAVO_OK)
      << last_error();
  EXPECT_EQ(dst, f.samples);

  // Band numbers start at 1, and their order in this list is their order in the output: band 3
  // comes first, then band 1.
  const int bands[] = {3, 1};
  std::vector<uint8_t> two(2 * 20 * 30 * 2);
  // Rows 5 to 24 and columns 40 to 69, with bands innermost, read with four threads. The thread
  // count must not change the bytes.
  ASSERT_EQ(mavo_read(f.path(), f.spec.get(), bands, 2, 5, 20, 40, 30, "y x b", 4, two.data(),
                      two.size()),
            MAVO_OK);
  EXPECT_EQ(two, f.expected({3, 1}, 5, 20, 40, 30, "y x b"));
  // A pattern naming n has a leading extent of 1.
  ASSERT_EQ(mavo_read(f.path(), f.spec.get(), bands, 2, 5, 20, 40, 30, "n b y x", 1, two.data(),
                      two.size()),
            MAVO_OK);
  // An extent of 1 adds no bytes and moves no sample, so the expected data is that of plain "b y
  // x" and the buffer of 2400 bytes still fits exactly.
  EXPECT_EQ(two, f.expected({3, 1}, 5, 20, 40, 30, "b y x"));
}

// One call of mavo_read with the status and the message it must give. Fields not listed here, such
// as the path and the thread count, are the same for each row.
struct CCase {
  const char* name;
  const int* bands;
  size_t n_bands;
  int y_off, y_size, x_off, x_size;
  const char* pattern;
  size_t dst_size;
  // Written as a plain number, which also pins the values of the C interface: 1 is an argument
  // error and 2 a read error.
  int status;
  std::string text;
};

// Several rows are wrong in two ways at once, so the message shows which check runs first. A
// change in the order of the checks in mavo_read changes these texts.
TEST(ReadC, ArgumentOrderAndTexts) {
  const CFile f(k_rgb, 2);
  const int one[] = {1};
  const int zero[] = {0};
  // Bytes of one whole band: 60 * 90 * 2 = 10800.
  const size_t full = 60 * 90 * 2;
  // The first row also has a bad pattern, yet the band mismatch is reported. In "too small first"
  // the rows end at 50 + 60 = 110, past the height of 60, yet the buffer size is reported; the
  // next row has the same window with enough room and gets the bounds message.
  const CCase cases[] = {
      {"agree", one, 0, 0, 60, 0, 90, "bad", full, 1,
       "bands and n_bands must agree (both empty or both set)"},
      {"agree null", nullptr, 1, 0, 60, 0, 90, nullptr, full, 1,
       "bands and n_bands must agree (both empty or both set)"},
      {"pattern", one, 1, 0, 60, 0, 90, "b y", full, 1, "pattern must contain b, y, x"},
      {"no rows", one, 1, 0, 0, 0, 90, nullptr, full, 1, "extents n, b, y, x must be positive"},
      {"negative", one, 1, 0, 60, 0, -3, nullptr, full, 1, "extents n, b, y, x must be positive"},
      {"too small first", one, 1, 50, 60, 0, 90, nullptr, full - 1, 1,
       "dst buffer too small for the requested read"},
      {"outside", one, 1, 50, 60, 0, 90, nullptr, full, 2, "requested window out of bounds"},
      {"band 0", zero, 1, 0, 60, 0, 90, nullptr, full, 2, "band 0 out of range [1, 3]"},
  };
  // Filled with a marker that is checked after the loop, since a refused call must not write to
  // the destination.
  std::vector<uint8_t> dst(full, 0xcd);
  for (const auto& c : cases) {
    const int st = mavo_read(f.path(), f.spec.get(), c.bands, c.n_bands, c.y_off, c.y_size, c.x_off,
                             c.x_size, c.pattern, 1, dst.data(), c.dst_size);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(last_error(), c.text) << c.name;
  }
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xcd; }));

  const int* no_bands = nullptr;
  EXPECT_EQ(mavo_read(nullptr, f.spec.get(), no_bands, 0, 0, 1, 0, 1, nullptr, 1, dst.data(), 8),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "mavo_read: null argument");

  // 8-byte samples: 8 x (2^31 - 1)^2 does not fit in 64 bits.
  const CFile wide({16, 16, 16, 1, MAVO_DTYPE_FLOAT64}, 3);
  const int max = std::numeric_limits<int>::max();
  // Both extents are positive ints, so they pass the check on extents. The window also lies far
  // outside the 16 x 16 image, but the overflow has to be found first, as the byte count is needed
  // to judge the destination size.
  EXPECT_EQ(mavo_read(wide.path(), wide.spec.get(), one, 1, 0, max, 0, max, nullptr, 1, dst.data(),
                      dst.size()),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "requested read size overflows size_t");
}

TEST(ReadC, DestinationSizeIsExactForSubByteTypes) {
  const CFile f({256, 256, 256, 1, MAVO_DTYPE_UINT4}, 4);
  // A 4-bit sample takes a whole byte in the destination, so 256 x 256 samples need 65536 bytes
  // and not half of that. One byte less is refused.
  std::vector<uint8_t> dst(65536);
  EXPECT_EQ(
      mavo_read(f.path(), f.spec.get(), nullptr, 0, 0, 256, 0, 256, nullptr, 1, dst.data(), 65535),
      MAVO_ERR_ARGUMENT);
  ASSERT_EQ(
      mavo_read(f.path(), f.spec.get(), nullptr, 0, 0, 256, 0, 256, nullptr, 1, dst.data(), 65536),
      MAVO_OK);
  EXPECT_EQ(dst, f.samples);
  // One column short of the full image. The buffer is large enough for 256 * 255 = 65280 bytes, so
  // the refusal comes from the sub-byte rule and has the read status, not the argument status.
  EXPECT_EQ(
      mavo_read(f.path(), f.spec.get(), nullptr, 0, 0, 256, 0, 255, nullptr, 1, dst.data(), 65536),
      MAVO_ERR_READ);
  EXPECT_EQ(last_error(), "sub-byte types support only a full-image read for now");
}

TEST(ReadC, TileFailuresKeepTheTileMessageOnlyWhenDecodedHere) {
  auto frames = mavo_test::make_frames(k_rgb, mavo_test::make_samples(k_rgb, 5));
  // Changes each byte of one tile frame from its fifth byte on and leaves the first four as they
  // were. XOR with a nonzero value alters every byte it touches, so the damage does not depend on
  // the data.
  for (size_t i = 4; i < frames[4].size(); ++i) frames[4][i] ^= 0x3c;
  auto corrupt_file = mavo_test::write_test_file(mavo_test::vsimem_path("capi_bad"), k_rgb, frames);
  mavo_spec* raw = nullptr;
  ASSERT_EQ(mavo_spec_parse(corrupt_file.blob.data(), corrupt_file.blob.size(), &raw), MAVO_OK);
  SpecPtr corrupt(raw);
  // Frames of a custom codec with the id 0x72d7ff, which is 7526399 in decimal, the number the
  // single-thread message below must print.
  const CFile custom(k_rgb, 6, FrameSpec{24, FrameKind::custom, 0x72d7ff});
  std::vector<uint8_t> dst(3 * 60 * 90 * 2);

  struct Case {
    const char* path;
    const mavo_spec* spec;
    int threads;
    int status;
    std::string text;  // whole text, or its start when prefix is set
    bool prefix;
  };
  // Each file is read with one thread and with four. The status is the same both times, but the
  // detailed tile message appears only with one thread, where the tile is decoded on the calling
  // thread. The last error is kept per thread, so with four threads the caller gets a general text
  // for the status.
  const Case cases[] = {
      {corrupt_file.path.c_str(), corrupt.get(), 1, 5, "mavo: OpenZL decode failed: ", true},
      {corrupt_file.path.c_str(), corrupt.get(), 4, 5, "read failed", false},
      {custom.path(), custom.spec.get(), 1, 7,
       "mavo: file uses a tolvi codec this build lacks, update tolvi (CTid 7526399)", false},
      {custom.path(), custom.spec.get(), 4, 7,
       "file uses a custom OpenZL codec this reader has not registered", false},
  };
  for (const auto& c : cases) {
    const int st = mavo_read(c.path, c.spec, nullptr, 0, 0, 60, 0, 90, nullptr, c.threads,
                             dst.data(), dst.size());
    EXPECT_EQ(st, c.status);
    if (c.prefix) {
      // rfind with position 0 tries a match at the very start only, which makes it a prefix test.
      // The rest of the message is left open because it comes from the decoder.
      EXPECT_EQ(last_error().rfind(c.text, 0), 0u) << last_error();
    } else {
      EXPECT_EQ(last_error(), c.text);
    }
    // The next call starts clean.
    mavo_layout out;
    // A successful call clears the failure just checked, so a text left over from one case cannot
    // satisfy the next.
    EXPECT_EQ(mavo_compile_layout("b y x", 1, 1, 1, 1, &out), MAVO_OK);
    EXPECT_EQ(last_error(), "<null>");
  }
}

TEST(ReadC, UnreadableFilesKeepStatusTwo) {
  const CFile f(k_rgb, 7);
  // The directory itself is used as a path that exists but cannot be read as a file. The
  // environment variable replaces /tmp where that is set.
  const char* tmp = std::getenv("MAVO_TEST_TMP");
  const std::string dir = tmp != nullptr ? tmp : "/tmp";
  // Offset of the first tile's data. The read is made to fail exactly there, and the same number
  // must turn up in the message.
  const uint64_t first = f.file.header.tile_offsets[0];
  const std::string failing = mavo_test::scripted_put(
      "capi_fails", mavo_test::read_bytes(f.file.path), {.fail_reads_at = first});
  struct Case {
    std::string path;
    std::string text;
  };
  // The first two paths fail at opening. The third opens and then delivers 0 bytes of the first
  // tile, so its text names the offset and the expected size. All three must give the same read
  // status.
  const Case cases[] = {
      {"/vsimem/capi/none.tif", "could not open: /vsimem/capi/none.tif"},
      {dir, "could not open: " + dir},
      {failing, "mavo: short read at " + std::to_string(first) + ": 0 of " +
                    std::to_string(f.file.header.tile_sizes[0])},
  };
  std::vector<uint8_t> dst(60 * 90 * 2 * 3);
  // The spec handle of the good file serves each path, so the file access is the only thing that
  // differs between cases.
  for (const Case& c : cases) {
    EXPECT_EQ(mavo_read(c.path.c_str(), f.spec.get(), nullptr, 0, 0, 60, 0, 90, nullptr, 1,
                        dst.data(), dst.size()),
              MAVO_ERR_READ)
        << c.path;
    EXPECT_EQ(last_error(), c.text);
  }
}

// Three images of equal shape with different seeds, so that a mix-up of images shows in the data.
// paths and specs hold borrowed pointers into files and must not outlive it.
class ReadStackC : public ::testing::Test {
 protected:
  // Held by pointer so that each CFile keeps its address when the vector grows. Moving the objects
  // could invalidate the path pointers already stored in paths.
  std::vector<std::unique_ptr<CFile>> files;
  std::vector<const char*> paths;
  std::vector<const mavo_spec*> specs;
  void SetUp() override {
    for (uint32_t i = 0; i < 3; ++i) {
      files.push_back(
          std::make_unique<CFile>(ImageSpec{40, 30, 16, 2, MAVO_DTYPE_FLOAT32}, 10 + i));
      paths.push_back(files.back()->path());
      specs.push_back(files.back()->spec.get());
    }
  }
};

TEST_F(ReadStackC, DefaultsChooseAllImagesAndTheirPattern) {
  // Bytes of one image: 2 bands * 30 rows * 40 columns * 4 bytes = 9600. The stack of three takes
  // 28800.
  const size_t one = 2 * 30 * 40 * 4;
  std::vector<uint8_t> dst(3 * one);
  // With null image list, null bands and null pattern, the images follow each other along the
  // leading axis in the order of paths.
  ASSERT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 2, dst.data(), dst.size()),
            MAVO_OK)
      << last_error();
  // Image i must begin at byte i * 9600, which proves both the order and that there is no gap
  // between images.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        std::equal(files[i]->samples.begin(), files[i]->samples.end(), dst.begin() + i * one));
  }
  // Image numbers start at 1, so 2 selects files[1]. The destination size passed is that of one
  // image, which shows that the needed size follows the selection and not the number of paths.
  const int second[] = {2};
  ASSERT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, second, 1, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), one),
            MAVO_OK);
  EXPECT_TRUE(std::equal(files[1]->samples.begin(), files[1]->samples.end(), dst.begin()));
}

TEST_F(ReadStackC, ArgumentTexts) {
  std::vector<uint8_t> dst(3 * 2 * 30 * 40 * 4);
  // Two images are selected, so a pattern without n has no axis to put them on and is refused.
  const int pair[] = {3, 1};
  EXPECT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, pair, 2, nullptr, 0, 0, 30, 0, 40,
                            "b y x", 1, dst.data(), dst.size()),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "n > 1 needs n in the pattern");
  EXPECT_EQ(mavo_read_stack(paths.data(), specs.data(), 0, nullptr, 0, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), dst.size()),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "mavo_read_stack: null or empty argument");
  // A list with a count of 0 is a contradiction and is refused, not taken as "all images". The
  // next call checks the same rule for bands.
  EXPECT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, pair, 0, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), dst.size()),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "n_index and n_n must agree (both empty or both set)");
  EXPECT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, nullptr, 0, pair, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), dst.size()),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "bands and n_bands must agree (both empty or both set)");
  // A copy, so the fixture's own list stays whole for the calls further down.
  std::vector<const char*> holes = paths;
  holes[1] = nullptr;
  EXPECT_EQ(mavo_read_stack(holes.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), dst.size()),
            MAVO_ERR_ARGUMENT);
  // The index in this message counts from 0, unlike the image numbers in n_index, which count from
  // 1.
  EXPECT_EQ(last_error(), "mavo_read_stack: null entry at index 1");
  EXPECT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), dst.size() - 1),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "dst buffer too small for the requested read");
  // One past the last image. This has the read status, like a band out of range in mavo_read, and
  // not the argument status.
  const int bad[] = {4};
  EXPECT_EQ(mavo_read_stack(paths.data(), specs.data(), 3, bad, 1, nullptr, 0, 0, 30, 0, 40,
                            nullptr, 1, dst.data(), dst.size()),
            MAVO_ERR_READ);
  EXPECT_EQ(last_error(), "n=4 out of range [1, 3]");
}

}  // namespace
