#include "nodata/nodata.h"

#include <gtest/gtest.h>

#include <random>

#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

TEST(NodataKernel, SelectsValuesWhereTheMaskIsSet) {
  const std::vector<uint16_t> vals{10, 20, 30};
  const std::vector<uint8_t> mask{1, 0, 255};
  std::vector<uint16_t> out(3);
  nodata_restore(out.data(), vals.data(), mask.data(), 3, 2, 0xFFFF);
  EXPECT_EQ(out, (std::vector<uint16_t>{10, 65535, 30}));
}

TEST(NodataKernel, TruncatesTheNodataValueToTheWidth) {
  const std::vector<uint8_t> vals{7, 8};
  const std::vector<uint8_t> mask{0, 1};
  std::vector<uint8_t> out(2);
  nodata_restore(out.data(), vals.data(), mask.data(), 2, 1, 0x1234);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 8}));
}

TEST(NodataKernel, WritesNothingForABadWidth) {
  const uint8_t vals[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t mask[2] = {1, 1};
  uint8_t out[6] = {9, 9, 9, 9, 9, 9};
  nodata_restore(out, vals, mask, 2, 3, 0);
  for (uint8_t b : out) EXPECT_EQ(b, 9);
}

// Long runs go through the vector steps; compare with the rule itself at
// every width and at lengths around the block size.
TEST(NodataKernel, MatchesTheElementRuleAtEveryWidthAndLength) {
  std::mt19937_64 rng(5);
  for (size_t width : {1u, 2u, 4u, 8u}) {
    for (size_t n : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
      std::vector<uint8_t> vals(n * width), mask(n), out(n * width);
      for (auto& b : vals) b = static_cast<uint8_t>(rng());
      for (auto& m : mask) m = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
      const uint64_t nd = rng();
      nodata_restore(out.data(), vals.data(), mask.data(), n, width, nd);
      for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < width; ++k) {
          const uint8_t want = mask[j] != 0 ? vals[j * width + k] : uint8_t(nd >> (8 * k));
          ASSERT_EQ(out[j * width + k], want) << "width " << width << " n " << n << " j " << j;
        }
      }
    }
  }
}

TEST(NodataFrame, RoundTripsFloatSamplesWithANanNodata) {
  std::vector<float> samples(700);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * static_cast<float>(i);
  const uint32_t nan_bits = 0x7FC00000u;
  for (size_t i = 0; i < samples.size(); i += 7) std::memcpy(&samples[i], &nan_bits, 4);
  const TestStream in = TestStream::of(samples);
  const auto frame = mavo_test::tolvi_frame(
      mavo_test::k_ctid_nodata, 2,
      [&](const TestStream& s) { return mavo_test::nodata_encode(s, nan_bits); }, in);
  const auto d = mavo_test::decompress_tolvi(frame);
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_EQ(d.out.width, 4u);
  EXPECT_EQ(d.out.bytes, in.bytes);
}

TEST(NodataFrame, HeaderBytesAreLittleEndianWhateverTheValueSlotHolds) {
  // Header 00 00 C0 7F is the float NaN 0x7FC00000; masked slots hold junk.
  EncodedNode node{{TestStream::of(std::vector<uint32_t>{1, 0xDEADBEEF, 3}),
                    TestStream::of(std::vector<uint8_t>{1, 0, 2})},
                   {0x00, 0x00, 0xC0, 0x7F}};
  const auto frame =
      mavo_test::tolvi_frame(mavo_test::k_ctid_nodata, 2, mavo_test::fixed_node(node),
                             TestStream::of(std::vector<uint32_t>{1, 2, 3}));
  const auto d = mavo_test::decompress_tolvi(frame);
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_EQ(d.out.as<uint32_t>(), (std::vector<uint32_t>{1, 0x7FC00000u, 3}));
}

struct BadNodata {
  const char* what;
  EncodedNode node;
};

TEST(NodataFrame, RefusesBadShapesAndHeadersAsCorruption) {
  const auto u16 = [](std::vector<uint16_t> v) { return TestStream::of(v); };
  const auto u8 = [](std::vector<uint8_t> v) { return TestStream::of(v); };
  const std::vector<BadNodata> cases = {
      {"empty streams", {{u16({}), u8({})}, {0xFF, 0xFF}}},
      {"mask of width 2", {{u16({1, 2}), u16({1, 1})}, {0xFF, 0xFF}}},
      {"header one byte short", {{u16({1, 2}), u8({1, 1})}, {0xFF}}},
      {"header one byte long", {{u16({1, 2}), u8({1, 1})}, {0xFF, 0xFF, 0xFF}}},
      {"no header", {{u16({1, 2}), u8({1, 1})}, {}}},
      {"mask one element short", {{u16({1, 2}), u8({1})}, {0xFF, 0xFF}}},
  };
  for (const BadNodata& c : cases) {
    const auto frame = mavo_test::tolvi_frame(mavo_test::k_ctid_nodata, 2,
                                              mavo_test::fixed_node(c.node), c.node.streams[0]);
    const auto d = mavo_test::decompress_tolvi(frame);
    EXPECT_TRUE(d.rejected_by("tolvi.lossless.nodata")) << c.what << ": " << d.context;
  }
}

TEST(NodataFrame, AcceptsASingleElement) {
  EncodedNode node{
      {TestStream::of(std::vector<uint8_t>{42}), TestStream::of(std::vector<uint8_t>{0})}, {0x07}};
  const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
      mavo_test::k_ctid_nodata, 2, mavo_test::fixed_node(node), node.streams[0]));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_EQ(d.out.as<uint8_t>(), std::vector<uint8_t>{7});
}

// Two custom codecs in one frame: nodata's value stream goes on through
// the interleave join.
std::vector<uint8_t> nodata_over_deinterleave(const TestStream& in, uint64_t nodata) {
  mavo_test::TolviFrameBuilder b;
  const ZL_NodeID inner = b.node(mavo_test::k_ctid_deinterleave, 2, mavo_test::deinterleave_encode);
  const ZL_NodeID outer = b.node(mavo_test::k_ctid_nodata, 2, [nodata](const TestStream& s) {
    return mavo_test::nodata_encode(s, nodata);
  });
  return b.compress(b.graph(outer, {b.graph(inner, 2), ZL_GRAPH_ZSTD}), in);
}

TestStream sample_tile() {
  std::vector<int16_t> v(64 * 64);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = (i % 11 == 0) ? int16_t{-9999} : static_cast<int16_t>((i * 37) % 2000 - 1000);
  }
  return TestStream::of(v);
}

TEST(NodataFrame, ChainsOverTheInterleaveJoin) {
  const TestStream in = sample_tile();
  const auto d = mavo_test::decompress_tolvi(nodata_over_deinterleave(in, uint16_t(-9999)));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_EQ(d.out.bytes, in.bytes);
}

// Damaged frames must fail or decode, never crash or read out of bounds
// (run under the sanitizers to see the latter).
TEST(NodataFrame, DamagedChainedFramesFailCleanly) {
  const TestStream in = sample_tile();
  const auto frame = nodata_over_deinterleave(in, uint16_t(-9999));
  std::mt19937 rng(11);
  size_t failures = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bad = frame;
    if (round % 4 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      for (int k = 0; k < 1 + round % 3; ++k) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
    }
    const auto d = mavo_test::decompress_tolvi(bad);
    if (d.code != ZL_ErrorCode_no_error) ++failures;
  }
  EXPECT_GT(failures, 0u);
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(NodataFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_nodata, 2, "tolvi.lossless.nodata", 1),
            0u);
}

}  // namespace
