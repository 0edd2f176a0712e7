// Tolvi-coded tiles through the read engine and the C interface: chained
// codecs decode exactly, a corrupt codec header fails the tile, and a
// transform ID of the tolvi block that no codec holds is reported as a codec
// this build lacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mavo.h"
#include "support/test_files.hpp"
#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

struct SpecFree {
  void operator()(mavo_spec* s) const { mavo_spec_destroy(s); }
};

// 64 x 64 int16, tiles of 32: four tiles, none cut at the edge.
const mavo_test::ImageSpec k_image{64, 64, 32, 1, MAVO_DTYPE_INT16};
constexpr int16_t k_nodata = -9999;

std::vector<int16_t> image_samples() {
  std::vector<int16_t> v(64 * 64);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = (i % 13 == 0) ? k_nodata : static_cast<int16_t>((i * 7) % 3000 - 1500);
  }
  return v;
}

TestStream tile_of(const std::vector<int16_t>& img, int ty, int tx) {
  std::vector<int16_t> t;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) t.push_back(img[(ty * 32 + y) * 64 + tx * 32 + x]);
  }
  return TestStream::of(t);
}

// Nodata over the interleave join, or one node that emits `bad` instead.
std::vector<uint8_t> tile_frame(const TestStream& tile, uint32_t outer_ctid,
                                const EncodedNode* bad) {
  mavo_test::TolviFrameBuilder b;
  const ZL_NodeID inner = b.node(mavo_test::k_ctid_deinterleave, 2, mavo_test::deinterleave_encode);
  mavo_test::NodeEncoder outer = [](const TestStream& s) {
    return mavo_test::nodata_encode(s, static_cast<uint16_t>(k_nodata));
  };
  if (bad != nullptr) outer = mavo_test::fixed_node(*bad);
  const ZL_NodeID head = b.node(outer_ctid, 2, outer);
  return b.compress(b.graph(head, {b.graph(inner, 2), ZL_GRAPH_ZSTD}), tile);
}

struct ReadResult {
  int status;
  std::string error;
  std::vector<int16_t> pixels;
};

// Writes the four tiles (the one at `odd_tile` built by `odd`) and reads the
// whole image on one thread.
template <class Odd>
ReadResult write_and_read(int odd_tile, Odd odd) {
  const auto img = image_samples();
  std::vector<std::vector<uint8_t>> frames;
  for (int t = 0; t < 4; ++t) {
    const TestStream tile = tile_of(img, t / 2, t % 2);
    frames.push_back(t == odd_tile ? odd(tile)
                                   : tile_frame(tile, mavo_test::k_ctid_nodata, nullptr));
  }
  const auto file = mavo_test::write_test_file(mavo_test::vsimem_path("tolvi"), k_image, frames);
  mavo_spec* raw = nullptr;
  EXPECT_EQ(mavo_spec_parse(file.blob.data(), file.blob.size(), &raw), MAVO_OK);
  std::unique_ptr<mavo_spec, SpecFree> spec(raw);
  ReadResult r;
  r.pixels.assign(img.size(), 0);
  r.status = mavo_read(file.path.c_str(), spec.get(), nullptr, 0, 0, 64, 0, 64, nullptr, 1,
                       r.pixels.data(), r.pixels.size() * sizeof(int16_t));
  const char* e = mavo_last_error();
  r.error = e != nullptr ? e : "";
  return r;
}

TEST(TolviThroughRead, ChainedCodecsDecodeExactly) {
  const ReadResult r = write_and_read(-1, [](const TestStream&) { return std::vector<uint8_t>{}; });
  ASSERT_EQ(r.status, MAVO_OK) << r.error;
  EXPECT_EQ(r.pixels, image_samples());
}

TEST(TolviThroughRead, CorruptCodecHeaderFailsTheTile) {
  const ReadResult r = write_and_read(2, [](const TestStream& tile) {
    EncodedNode node = mavo_test::nodata_encode(tile, static_cast<uint16_t>(k_nodata));
    node.header.push_back(0);  // one byte too many
    return tile_frame(tile, mavo_test::k_ctid_nodata, &node);
  });
  EXPECT_EQ(r.status, MAVO_ERR_DECODE) << r.error;
  EXPECT_NE(r.error.find("OpenZL decode failed"), std::string::npos) << r.error;
}

TEST(TolviThroughRead, UnassignedTolviTransformIsACodecThisBuildLacks) {
  const ReadResult r = write_and_read(1, [](const TestStream& tile) {
    const EncodedNode node = mavo_test::nodata_encode(tile, static_cast<uint16_t>(k_nodata));
    return tile_frame(tile, 0x72d70d, &node);
  });
  EXPECT_EQ(r.status, MAVO_ERR_UNSUPPORTED) << r.error;
  EXPECT_NE(r.error.find("a tolvi codec this build lacks, update tolvi"), std::string::npos)
      << r.error;
}

// Below the read engine: OpenZL itself refuses the frame as naming an
// unregistered transform, although every tolvi decoder is registered.
TEST(TolviThroughRead, OpenZlRefusesTheUnassignedTransform) {
  const TestStream tile = tile_of(image_samples(), 0, 0);
  const EncodedNode node = mavo_test::nodata_encode(tile, static_cast<uint16_t>(k_nodata));
  const auto d = mavo_test::decompress_tolvi(tile_frame(tile, 0x72d70d, &node));
  EXPECT_EQ(d.code, ZL_ErrorCode_graph_invalid);
  EXPECT_NE(d.context.find("Custom decoder transform 7526157 not found"), std::string::npos)
      << d.context;
}

}  // namespace
