/*
 * Reads tiled test images through read_window and checks both the pixels and the failure reports.
 * Matching cases go through expect_read, which compiles a layout, reads into a guarded buffer and
 * compares it with the source samples placed by place_window. Failure cases check two channels:
 * the returned Status text and the numeric code from take_read_status, which belongs to the
 * calling thread and so is taken right after the read. The ReadFailure fixture reuses one small
 * image with damaged files, or with a second path whose handles misbehave while the header stays
 * valid.
 */
#include "core/read/window_read.hpp"

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>
#include <gdal_version.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/cpl_capture.hpp"
#include "support/scripted_vsi.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

using mavo_test::CplCapture;
using mavo_test::FrameKind;
using mavo_test::FrameSpec;
using mavo_test::ImageSpec;

// 100 x 70 with 32-pixel tiles: cropped tiles on the right and bottom.
ImageSpec image_of(mavo_dtype dtype) { return {100, 70, 32, 3, dtype}; }

// Keeps the samples next to the file made from them, so a read can be checked against data that
// never went through the codec.
struct Source {
  ImageSpec image;
  std::vector<uint8_t> samples;
  mavo_test::TestFile file;
};

// Builds the file for a type on first use and reuses it afterwards. std::map does not move its
// nodes, so references handed out earlier stay valid when another type is added.
const Source& source(mavo_dtype dtype) {
  static std::map<mavo_dtype, Source> cache;
  auto it = cache.find(dtype);
  if (it == cache.end()) {
    const ImageSpec image = image_of(dtype);
    auto samples = mavo_test::make_samples(image, 100 + dtype);
    auto file = mavo_test::make_test_file(mavo_test::vsimem_path("window"), image, samples);
    it = cache.emplace(dtype, Source{image, std::move(samples), std::move(file)}).first;
  }
  return it->second;
}

// The vertical pair comes first, in the order read_window takes it: {64, 6, 96, 4} is rows 64 to
// 69 and columns 96 to 99.
struct Window {
  int y_off, y_size, x_off, x_size;
};

// Reads a window and compares it with the source samples laid out alike.
void expect_read(const Source& s, const std::vector<int>& bands, Window w, const char* pattern,
                 int threads) {
  // The sizes follow the order n, b, y, x, with n fixed at 1. An ASSERT here returns from this
  // helper only, so a calling loop goes on with its next case.
  auto layout = compile_layout(pattern, 1, static_cast<int64_t>(bands.size()), w.y_size, w.x_size);
  ASSERT_TRUE(layout) << layout.error();
  const size_t bps = mavo_test::sample_bytes(s.image.dtype);
  // Starting from bands.size() makes the whole product size_t. Three bands of a 32 x 32 window of
  // 2-byte samples give 3 * 32 * 32 * 2 = 6144 bytes.
  const size_t bytes = bands.size() * w.y_size * w.x_size * bps;
  // Guard bytes on both sides catch writes outside the read.
  std::vector<uint8_t> buffer(bytes + 64, 0xcd);
  // The read starts 32 bytes into the buffer, which leaves 32 of the 64 extra bytes on each side.
  const Status st = read_window(s.file.path.c_str(), s.file.header, bands, w.y_off, w.y_size,
                                w.x_off, w.x_size, *layout, buffer.data() + 32, threads);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(take_read_status(), 0);
  // Uses the same fill value as buffer, so one comparison covers the pixels and both guards.
  std::vector<uint8_t> want(bytes + 64, 0xcd);
  std::vector<uint8_t> inner(bytes);
  mavo_test::place_window(inner, s.image, s.samples, bands, w.y_off, w.y_size, w.x_off, w.x_size,
                          *layout);
  std::copy(inner.begin(), inner.end(), want.begin() + 32);
  // Comparing to a bool keeps gtest from printing the vectors; the message names the window,
  // pattern and thread count instead.
  EXPECT_TRUE(buffer == want) << "pattern " << pattern << " window " << w.y_off << "," << w.y_size
                              << "," << w.x_off << "," << w.x_size << " threads " << threads;
}

// Runs the full product of the lists below: 7 types, 6 windows, 5 patterns, 3 band lists and 2
// thread counts make 1260 reads. The file for a type is built once and shared by its 180 reads.
TEST(ReadWindow, EveryTypePatternAndWindowMatchesTheSource) {
  const mavo_dtype types[] = {MAVO_DTYPE_UINT8,   MAVO_DTYPE_UINT16,  MAVO_DTYPE_INT32,
                              MAVO_DTYPE_FLOAT32, MAVO_DTYPE_FLOAT64, MAVO_DTYPE_CFLOAT32,
                              MAVO_DTYPE_CFLOAT64};
  // Tiles start at multiples of 32, so the last tile column holds 100 - 96 = 4 pixels and the last
  // tile row 70 - 64 = 6. The unaligned window covers rows 7 to 56 and columns 5 to 65, which
  // touches 2 x 3 tiles.
  const Window windows[] = {
      {0, 70, 0, 100},   // whole image
      {32, 32, 32, 32},  // exactly one tile
      {0, 64, 32, 32},   // one aligned tile column: direct in "b y x"
      {7, 50, 5, 61},    // unaligned
      {64, 6, 96, 4},    // the cropped corner tile
      {69, 1, 99, 1},    // last pixel
  };
  const char* patterns[] = {"b y x", "y x b", "n b y x", "(b y x)", "x (b y)"};
  // Besides the plain order, these cover a reversed subset and one band repeated, where the same
  // source band has to fill three output bands.
  const std::vector<int> band_lists[] = {{1, 2, 3}, {3, 1}, {2, 2, 2}};
  for (const mavo_dtype t : types) {
    const Source& s = source(t);
    for (const Window& w : windows) {
      for (const char* p : patterns) {
        for (const auto& bands : band_lists) {
          for (const int threads : {1, 4}) expect_read(s, bands, w, p, threads);
        }
      }
    }
  }
}

// Makes a new file for each version instead of using source(), whose cache is keyed by sample type
// alone. The samples stay the same, so only the frame format differs between rounds.
TEST(ReadWindow, FramesOfEveryTypedFormatVersionDecode) {
  const ImageSpec image{50, 40, 16, 2, MAVO_DTYPE_UINT16};
  const auto samples = mavo_test::make_samples(image, 9);
  for (const int version : {14, 16, 21, 24}) {
    Source s{image, samples,
             mavo_test::make_test_file(mavo_test::vsimem_path("version"), image, samples,
                                       FrameSpec{version})};
    expect_read(s, {1, 2}, {0, 40, 0, 50}, "b y x", 1);
    // Rows 3 to 32 and columns 9 to 41 cut through 16-pixel tiles on all four sides, so partial
    // tiles are covered for each version too.
    expect_read(s, {2}, {3, 30, 9, 33}, "y x b", 3);
  }
}

TEST(ReadWindow, SubByteTypesReadWholeThroughAFullScratchTile) {
  // 4-bit samples, one byte each in memory: a 256 x 256 tile decodes to
  // 65536 bytes, twice its packed size.
  const ImageSpec image{300, 260, 256, 2, MAVO_DTYPE_UINT4};
  const auto samples = mavo_test::make_samples(image, 4);
  Source s{image, samples,
           mavo_test::make_test_file(mavo_test::vsimem_path("uint4"), image, samples)};
  // The header counts packed bytes for one band's tile: 256 * 256 samples * 4 bits / 8 = 32768. If
  // this were the decoded size, the reads below would not exercise the growth to 65536.
  EXPECT_EQ(s.file.header.tile_bytes, 32768u);
  // Both windows span the whole image because narrower ones are refused for sub-byte types.
  for (const int threads : {1, 2}) {
    expect_read(s, {1, 2}, {0, 260, 0, 300}, "b y x", threads);
    expect_read(s, {2, 1}, {0, 260, 0, 300}, "y x b", threads);
  }
}

// The path is a raw pointer so that a case can pass null. The text is the complete expected
// message, not a prefix.
struct Refusal {
  const char* name;
  const char* path;
  std::vector<int> bands;
  Window window;
  std::string text;
};

// Each case breaks one thing and keeps the rest valid, so the message shows which check refused
// it. The bounds cases miss by one: columns 50 + 51 = 101 against 100, rows 60 + 11 = 71 against
// 70.
TEST(ReadWindow, RefusedRequestsLeaveStatusTwo) {
  const Source& s = source(MAVO_DTYPE_UINT8);
  const char* p = s.file.path.c_str();
  const Refusal cases[] = {
      {"null path", nullptr, {1}, {0, 1, 0, 1}, "path is null"},
      {"no bands", p, {}, {0, 1, 0, 1}, "no bands selected"},
      {"band 0", p, {0}, {0, 1, 0, 1}, "band 0 out of range [1, 3]"},
      {"band 4", p, {2, 4}, {0, 1, 0, 1}, "band 4 out of range [1, 3]"},
      {"one column too wide", p, {1}, {0, 1, 50, 51}, "requested window out of bounds"},
      {"one row too high", p, {1}, {60, 11, 0, 1}, "requested window out of bounds"},
      {"no rows", p, {1}, {0, 0, 0, 1}, "requested window out of bounds"},
      {"negative column", p, {1}, {0, 1, -1, 2}, "requested window out of bounds"},
      {"missing file",
       "/vsimem/no/such/file.tif",
       {1},
       {0, 1, 0, 1},
       "could not open: /vsimem/no/such/file.tif"},
  };
  // One layout and a one-byte destination serve all the cases, even those with larger windows,
  // because a refused request is not expected to write pixels.
  auto layout = compile_layout("b y x", 1, 1, 1, 1);
  std::vector<uint8_t> dst(1);
  for (const auto& c : cases) {
    const Status st = read_window(c.path, s.file.header, c.bands, c.window.y_off, c.window.y_size,
                                  c.window.x_off, c.window.x_size, *layout, dst.data(), 1);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.text) << c.name;
    EXPECT_EQ(take_read_status(), 2) << c.name;
    // Taking the status a second time still gives 2. A thread that has not read gets 2 as well, so
    // the code alone does not tell a refusal from no read.
    EXPECT_EQ(take_read_status(), 2) << c.name;
  }
  // Repeated bands and a window ending at the edges are fine.
  std::vector<uint8_t> big(3 * 10 * 50);
  // The accepted window ends exactly on the limits, 60 + 10 = 70 rows and 50 + 50 = 100 columns,
  // the counterpart of the off-by-one cases above.
  auto ok = compile_layout("b y x", 1, 3, 10, 50);
  EXPECT_TRUE(
      read_window(p, s.file.header, std::vector<int>{3, 1, 3}, 60, 10, 50, 50, *ok, big.data(), 1));
}

// The path names no file, so opening it first would give a "could not open" message. Getting the
// sub-byte message instead shows that the type check comes earlier. The window is one column short
// of the 300-pixel width.
TEST(ReadWindow, SubByteWindowIsRefusedBeforeOpening) {
  const Header h = mavo_test::synthetic_header({300, 260, 256, 1, MAVO_DTYPE_UINT2});
  auto layout = compile_layout("b y x", 1, 1, 260, 299);
  std::vector<uint8_t> dst(260 * 300);
  const Status st = read_window("/vsimem/not/there.tif", h, std::vector<int>{1}, 0, 260, 0, 299,
                                *layout, dst.data(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "sub-byte types support only a full-image read for now");
  EXPECT_EQ(take_read_status(), 2);
}

// Each test gets a fresh fixture. The 64 x 64 image with 16-pixel tiles and one band has 16 tiles
// of 16 * 16 * 2 = 512 decoded bytes.
class ReadFailure : public ::testing::Test {
 protected:
  // Must stay declared before samples, whose initialiser reads it; members are initialised in
  // declaration order.
  const ImageSpec image{64, 64, 16, 1, MAVO_DTYPE_UINT16};
  std::vector<uint8_t> samples = mavo_test::make_samples(image, 21);
  // Holds the full image, 8192 bytes. With one band and "b y x" the output has the same byte order
  // as samples, so tests compare the two directly.
  std::vector<uint8_t> dst = std::vector<uint8_t>(64 * 64 * 2);
  LayoutPlan layout = *compile_layout("b y x", 1, 1, 64, 64);

  // Reads the full image with the header of f. A non-empty path replaces only the file that is
  // opened, which lets a test pair a valid header with a handle that fails or a path that is no
  // file.
  Status read(const mavo_test::TestFile& f, int threads, const std::string& path = "") {
    const std::string& p = path.empty() ? f.path : path;
    return read_window(p.c_str(), f.header, std::vector<int>{1}, 0, 64, 0, 64, layout, dst.data(),
                       threads);
  }
};

TEST_F(ReadFailure, TruncatedFileGivesStatusFour) {
  auto f = mavo_test::make_test_file(mavo_test::vsimem_path("truncated"), image, samples);
  // One past the last byte of the last tile. Cutting the file to end - 1 leaves it a single byte
  // short, the smallest shortage the length check has to notice.
  const uint64_t end = f.header.tile_offsets.back() + f.header.tile_sizes.back();
  mavo_test::truncate_file(f.path, end - 1);
  const Status st = read(f, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "tile data needs " + std::to_string(end) + " bytes, file has " +
                            std::to_string(end - 1));
  EXPECT_EQ(take_read_status(), 4);
}

// All three failures return the same "read failed" text; the status code and the GDAL message are
// what tell them apart.
TEST_F(ReadFailure, FailingTilesGiveReadFailedWithTheirCode) {
  auto corrupt_frames = mavo_test::make_frames(image, samples);
  // Damages one tile out of 16. Its first four bytes stay as they were, and XOR with a non-zero
  // value changes each byte after them.
  for (size_t i = 4; i < corrupt_frames[5].size(); ++i) corrupt_frames[5][i] ^= 0xa5;
  auto corrupt =
      mavo_test::write_test_file(mavo_test::vsimem_path("corrupt"), image, corrupt_frames);
  auto custom = mavo_test::make_test_file(mavo_test::vsimem_path("custom"), image, samples,
                                          FrameSpec{24, FrameKind::custom, 0x72d701 + 0x7f});
  auto plain = mavo_test::make_test_file(mavo_test::vsimem_path("plain"), image, samples);
  // The copy keeps the full contents, so the length check still passes and the failure appears
  // only when tile 9 is read.
  const std::string short_path =
      mavo_test::scripted_put("short_tile", mavo_test::read_bytes(plain.path),
                              {.fail_reads_at = plain.header.tile_offsets[9]});

  // Only the start of the message is fixed, since details such as an offset follow it.
  struct Case {
    const char* name;
    const mavo_test::TestFile* file;
    std::string path;
    int status;
    std::string message_start;
  };
  const Case cases[] = {
      {"corrupt", &corrupt, "", 5, "mavo: OpenZL decode failed: "},
      {"custom", &custom, "", 7, "mavo: file uses a tolvi codec this build lacks"},
      {"short", &plain, short_path, 2, "mavo: short read at "},
  };
  for (const auto& c : cases) {
    for (const int threads : {1, 4}) {
      // Lives inside the loop so that each read starts with an empty message list.
      CplCapture capture;
      const Status st = read(*c.file, threads, c.path);
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), "read failed") << c.name;
      EXPECT_EQ(take_read_status(), c.status) << c.name;
      // GDAL keeps error handlers per thread. With one thread the message reaches the capture;
      // with four it is raised away from the calling thread and the capture stays empty, yet the
      // status code still arrives.
      if (threads == 1) {
        ASSERT_EQ(capture.messages.size(), 1u) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(capture.messages[0].text.rfind(c.message_start, 0), 0u)
            << capture.messages[0].text;
      } else {
        EXPECT_TRUE(capture.messages.empty()) << c.name;
      }
    }
  }
  // The seek-and-read path reads correctly when nothing fails.
  const std::string whole_path = mavo_test::scripted_copy("whole", plain.path);
  ASSERT_TRUE(read(plain, 4, whole_path));
  EXPECT_EQ(dst, samples);
}

// Files under /vsipread/ are /vsimem/ files whose handles read positionally,
// as local files do: "fail/" ones get pread's -1 back on every positional
// read, "steps/" ones get at most 7 bytes per call.
class PReadHandle final : public VSIVirtualHandle {
 public:
  // Takes over f, which is closed by Close or, failing that, by the destructor.
  PReadHandle(VSILFILE* f, bool fails) : file(f), fail(fails) {}
  ~PReadHandle() override { Close(); }
  int Seek(vsi_l_offset offset, int whence) override { return VSIFSeekL(file, offset, whence); }
  vsi_l_offset Tell() override { return VSIFTellL(file); }
  size_t Read(void* dst, size_t size, size_t count) override {
    return VSIFReadL(dst, size, count, file);
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
  int Eof() override { return VSIFEofL(file); }
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 10, 0)
  void ClearErr() override { VSIFClearErrL(file); }
  int Error() override { return VSIFErrorL(file); }
#endif
  // Clearing the pointer makes a second call harmless, which is needed because the destructor
  // calls Close again after an explicit one.
  int Close() override {
    if (file != nullptr) VSIFCloseL(file);
    file = nullptr;
    return 0;
  }
  bool HasPRead() const override { return true; }
  // Copies straight from the /vsimem/ buffer and leaves the position of file alone, so calls from
  // several threads do not disturb each other's offsets.
  size_t PRead(void* dst, size_t size, vsi_l_offset offset) const override {
    // As a size_t this is the largest value, so a reader that added it to its byte count would go
    // wrong; FailedPositionalReadsCountNothing checks for that.
    if (fail) return static_cast<size_t>(-1);
    vsi_l_offset have = 0;
    // FALSE leaves the buffer owned by /vsimem/, so it must not be freed here.
    const GByte* data = VSIGetMemFileBuffer(path.c_str(), &have, FALSE);
    if (offset >= have) return 0;
    // The return above guarantees offset < have, so the subtraction cannot wrap. A 20-byte request
    // far from the end is served as 7, 7 and 6 bytes.
    const size_t n = static_cast<size_t>(std::min<vsi_l_offset>({size, 7, have - offset}));
    std::copy_n(data + offset, n, static_cast<GByte*>(dst));
    return n;
  }

  // The /vsimem/ name, set by PReadFs::Open after construction. PRead looks the data up by it, so
  // it must be set before the first read.
  std::string path;

 private:
  VSILFILE* file;
  bool fail;
};

class PReadFs final : public VSIFilesystemHandler {
 public:
  static constexpr const char* prefix = "/vsipread/";
  // A raw pointer in older GDAL, VSIVirtualHandleUniquePtr in newer.
  using OpenResult =
      decltype(std::declval<VSIFilesystemHandler&>().Open(nullptr, nullptr, false, nullptr));

  // Drops the prefix and the mode, 5 characters for "fail/" and 6 for "steps/":
  // "/vsipread/steps/x" becomes "/vsimem/x". A mode of another length would need its own case
  // here.
  static std::string path_of(const char* name) {
    const std::string s(name);
    const bool fails = s.rfind(std::string(prefix) + "fail/", 0) == 0;
    return "/vsimem/" + s.substr(std::string(prefix).size() + (fails ? 5 : 6));
  }
  OpenResult Open(const char* name, const char*, bool, CSLConstList) override {
    const std::string inner = path_of(name);
    VSILFILE* f = VSIFOpenL(inner.c_str(), "rb");
    if (f == nullptr) return OpenResult(nullptr);
    auto* h = new PReadHandle(f, std::string(name).find("/fail/") != std::string::npos);
    h->path = inner;
    return OpenResult(h);
  }
  // Passes on the attributes of the underlying file, so its size is the true one even in the
  // failing mode.
  int Stat(const char* name, VSIStatBufL* st, int flags) override {
    return VSIStatExL(path_of(name).c_str(), st, flags);
  }
};

// "/vsipread/<mode>/x" for the /vsimem/ file "/vsimem/x".
std::string pread_path(const char* mode, const std::string& vsimem) {
  // The static initialiser runs once per process, and the comma expression only turns the void
  // call into a value. The handler is not deleted here, since GDAL keeps using it.
  static const bool installed =
      (VSIFileManager::InstallHandler(PReadFs::prefix, new PReadFs), true);
  (void)installed;
  // Expects a name that starts with "/vsimem/", as that many characters are cut off: "fail" and
  // "/vsimem/a" give "/vsipread/fail/a".
  return std::string(PReadFs::prefix) + mode + "/" + vsimem.substr(std::string("/vsimem/").size());
}

TEST_F(ReadFailure, FailedPositionalReadsCountNothing) {
  auto plain = mavo_test::make_test_file(mavo_test::vsimem_path("pread"), image, samples);
  // With one thread the first tile fails first. The "0 of" part shows that the -1 was not taken
  // for a number of bytes.
  const std::string text = "mavo: short read at " + std::to_string(plain.header.tile_offsets[0]) +
                           ": 0 of " + std::to_string(plain.header.tile_sizes[0]);
  CplCapture capture;
  const Status st = read(plain, 1, pread_path("fail", plain.path));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "read failed");
  EXPECT_EQ(take_read_status(), 2);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text, text);

  // Only the code is checked for four threads, as messages raised on other threads do not reach
  // this capture.
  ASSERT_FALSE(read(plain, 4, pread_path("fail", plain.path)));
  EXPECT_EQ(take_read_status(), 2);
}

TEST_F(ReadFailure, PositionalReadsThatStopShortAreContinued) {
  auto plain = mavo_test::make_test_file(mavo_test::vsimem_path("steps"), image, samples);
  for (const int threads : {1, 4}) {
    // Clears the previous round's pixels, which would otherwise let the second read pass without
    // writing anything.
    std::fill(dst.begin(), dst.end(), 0);
    const Status st = read(plain, threads, pread_path("steps", plain.path));
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(dst, samples);
  }
}

// The header comes from a real file, so the path is the only thing wrong. The empty capture shows
// that the refusal comes through the Status alone, with no tile error raised on this thread.
TEST_F(ReadFailure, DirectoryIsRefusedAsUnopenable) {
  // Opening a local directory succeeds; each of its reads fails.
  const char* tmp = std::getenv("MAVO_TEST_TMP");
  const std::string dir = tmp != nullptr ? tmp : "/tmp";
  auto plain = mavo_test::make_test_file(mavo_test::vsimem_path("dir"), image, samples);
  for (const int threads : {1, 4}) {
    CplCapture capture;
    const Status st = read(plain, threads, dir);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "could not open: " + dir);
    EXPECT_EQ(take_read_status(), 2);
    EXPECT_TRUE(capture.messages.empty());
  }
}

TEST(ReadStatus, ThreadThatNeverReadGetsTwo) {
  int status = -1;
  // A new thread starts with its own untouched status. join() finishes the write before the check
  // below, and the initial -1 would show if the assignment had not happened.
  std::thread([&] { status = take_read_status(); }).join();
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace mavo
