// Tiles whose header blob or frame header claims far more than the file
// holds: a read must cost what the file and the window hold, not what the
// blob declares. Each hostile read runs in a child under a memory budget,
// so a regression fails instead of swapping.
#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/read/layout.hpp"
#include "core/read/window_read.hpp"
#include "support/cpl_capture.hpp"
#include "support/memory_limit.hpp"
#include "support/openzl_frames.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

using mavo_test::FrameKind;
using mavo_test::FrameSpec;
using mavo_test::ImageSpec;

constexpr uint64_t k_budget = uint64_t{256} << 20;

// Child exit codes besides the read status.
constexpr int k_read_succeeded = 100;
constexpr int k_wrong_message = 101;
constexpr int k_wrong_pixel = 102;

struct Hostile {
  const char* name;
  mavo_dtype dtype;
  uint32_t side;           // image width and height; one 65535 x 65535 tile
  size_t frame_samples;    // what the file's only frame holds
  int x, y;                // the 1 x 1 window
  int code;                // read status, 0 for success
  const char* message;     // the start of the tile's message on failure
  bool bad_magic = false;  // a frame header that OpenZL cannot read
};

TEST(TileHeader, HostileTileSizesCostOnlyWhatTheFileHolds) {
  const Hostile cases[] = {
      // A 30-byte blob over a 512-byte frame: 8 GiB or 32 GiB of tile.
      {"uint16 tile, short frame", MAVO_DTYPE_UINT16, 65535, 256, 0, 0, 5,
       "mavo: unexpected tile output (type 4, width 0, size 512; expected numeric width 2, "
       "size 8589672450)"},
      {"uint64 tile, short frame", MAVO_DTYPE_UINT64, 65535, 64, 0, 0, 5,
       "mavo: unexpected tile output (type 4, width 0, size 512; expected numeric width 8, "
       "size 34358689800)"},
      // The tile is cropped to a 16 x 16 image: the scratch needs 16 x 16.
      {"uint16 cropped tile", MAVO_DTYPE_UINT16, 16, 256, 7, 5, 0, nullptr},
      {"uint64 cropped tile", MAVO_DTYPE_UINT64, 16, 256, 15, 15, 0, nullptr},
      {"frame one sample short", MAVO_DTYPE_UINT16, 16, 255, 7, 5, 5,
       "mavo: unexpected tile output (type 4, width 0, size 510; expected numeric width 2, "
       "size 512)"},
      // The decoder gives its own reason, and no scratch is grown for it.
      {"uint16 tile, unreadable frame header", MAVO_DTYPE_UINT16, 65535, 256, 0, 0, 5,
       "mavo: OpenZL decode failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageSpec image{c.side, c.side, 65535, 1, c.dtype};
    const size_t bps = mavo_test::sample_bytes(c.dtype);
    std::vector<uint8_t> samples(c.frame_samples * bps);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 37 + 11);
    auto frame = mavo_test::compress_numeric(samples.data(), bps, c.frame_samples);
    if (c.bad_magic) frame[0] ^= 0xff;
    const std::string path = mavo_test::vsimem_path("hostile");
    VSILFILE* fp = VSIFOpenL(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(VSIFWriteL(frame.data(), 1, frame.size(), fp), frame.size());
    VSIFCloseL(fp);
    const Header header =
        mavo_test::synthetic_header(image, 0, static_cast<uint32_t>(frame.size()));
    const auto layout = compile_layout("b y x", 1, 1, 1, 1);
    ASSERT_TRUE(layout);

    const int got = mavo_test::run_with_memory_budget(k_budget, [&] {
      mavo_test::CplCapture capture;
      std::vector<uint8_t> dst(bps, 0);
      const int bands[] = {1};
      const Status st =
          read_window(path.c_str(), header, bands, c.y, 1, c.x, 1, *layout, dst.data(), 1);
      const int status = take_read_status();
      if (st) {
        if (c.message != nullptr) return k_read_succeeded;
        const size_t at = (static_cast<size_t>(c.y) * c.side + c.x) * bps;
        return std::memcmp(dst.data(), samples.data() + at, bps) == 0 ? 0 : k_wrong_pixel;
      }
      if (c.message == nullptr || capture.messages.size() != 1 ||
          capture.messages[0].text.rfind(c.message, 0) != 0) {
        return k_wrong_message;
      }
      return status;
    });
    EXPECT_EQ(got, c.code);
    VSIUnlink(path.c_str());
  }
}

// The header check must never refuse a frame that decodes: numeric frames
// of every typed format version, in every stream width, for full, cropped
// and one-sample tiles, through direct decodes and the scratch.
TEST(TileHeader, TypedFramesOfEveryVersionAndWidthDecode) {
  const mavo_dtype dtypes[] = {MAVO_DTYPE_UINT8, MAVO_DTYPE_INT16, MAVO_DTYPE_FLOAT32,
                               MAVO_DTYPE_UINT64, MAVO_DTYPE_CFLOAT64};
  const auto layout = compile_layout("b y x", 1, 1, 20, 18);
  ASSERT_TRUE(layout);
  const auto one = compile_layout("b y x", 1, 1, 1, 1);
  ASSERT_TRUE(one);
  for (int version = 14; version <= 24; ++version) {
    for (const mavo_dtype dtype : dtypes) {
      SCOPED_TRACE(testing::Message() << "version " << version << ", dtype " << dtype);
      const int bands[] = {1};
      // 18 wide, 20 high in 16-pixel tiles: one direct tile, three cropped.
      const ImageSpec image{18, 20, 16, 1, dtype};
      const auto samples = mavo_test::make_samples(image, static_cast<uint32_t>(version));
      const auto file = mavo_test::make_test_file(mavo_test::vsimem_path("versions"), image,
                                                  samples, FrameSpec{version});
      std::vector<uint8_t> dst(samples.size());
      ASSERT_TRUE(
          read_window(file.path.c_str(), file.header, bands, 0, 20, 0, 18, *layout, dst.data(), 1));
      EXPECT_EQ(dst, samples);
      VSIUnlink(file.path.c_str());

      // One sample: the smallest frames OpenZL writes.
      const ImageSpec dot{1, 1, 16, 1, dtype};
      const auto dot_samples = mavo_test::make_samples(dot, 3);
      const auto dot_file = mavo_test::make_test_file(mavo_test::vsimem_path("dot"), dot,
                                                      dot_samples, FrameSpec{version});
      std::vector<uint8_t> px(dot_samples.size());
      ASSERT_TRUE(read_window(dot_file.path.c_str(), dot_file.header, bands, 0, 1, 0, 1, *one,
                              px.data(), 1));
      EXPECT_EQ(px, dot_samples);
      VSIUnlink(dot_file.path.c_str());
    }
  }
}

// Serial frames (all that versions 8 to 13 carry) are refused from their
// header with what decoding them showed before: a serial stream of width 1.
TEST(TileHeader, SerialFramesOfEveryVersionAreUnexpectedOutput) {
  const ImageSpec image{16, 16, 16, 1, MAVO_DTYPE_UINT16};
  const auto samples = mavo_test::make_samples(image, 5);
  const auto layout = compile_layout("b y x", 1, 1, 16, 16);
  ASSERT_TRUE(layout);
  const int bands[] = {1};
  for (const int version : {8, 9, 10, 11, 12, 13, 14, 20, 21, 24}) {
    SCOPED_TRACE(version);
    const auto file = mavo_test::make_test_file(mavo_test::vsimem_path("serial"), image, samples,
                                                FrameSpec{version, FrameKind::serial});
    std::vector<uint8_t> dst(samples.size());
    mavo_test::CplCapture capture;
    EXPECT_FALSE(
        read_window(file.path.c_str(), file.header, bands, 0, 16, 0, 16, *layout, dst.data(), 1));
    EXPECT_EQ(take_read_status(), 5);
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].text,
              "mavo: unexpected tile output (type 1, width 1, size 512; expected numeric width 2, "
              "size 512)");
    VSIUnlink(file.path.c_str());
  }
}

}  // namespace
}  // namespace mavo
