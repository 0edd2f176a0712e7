/*
 * Tests the join that rebuilds values as the lower bound of a bin plus an offset, wrapping at the
 * element width, from one stream of bin indices and one of offsets. The kernel tests call
 * binoffset_join_table with tables in memory and check both its result and its output. The frame
 * tests put the two streams and a codec header into a frame and decompress it, so they also cover
 * header parsing and stream checks. Bad input must be refused by this codec, not merely fail
 * somewhere.
 */
#include "binoffset/binoffset.h"

#include <gtest/gtest.h>

#include <random>

#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::Bin;
using mavo_test::EncodedNode;
using mavo_test::TestStream;

// The name under which a refusal must be reported for a frame test to count it.
constexpr const char* k_name = "tolvi.lossless.pco_binoffset";

// Lower bounds and offset bits by bin index. The 256 entries cover each value of a one-byte index,
// and unused ones are zero, so an index beyond count still reads inside the arrays.
struct Tables {
  uint64_t lower[256] = {};
  uint8_t bits[256] = {};
  uint32_t count = 0;
};

// Two width-1 bins: [0, 16) and [250, 258) wrapping at 256.
Tables two_bins() {
  Tables t;
  t.lower[0] = 0;
  t.bits[0] = 4;
  // The range runs past 255: offset 7 gives 250 + 7 = 257, which is 1 at width 1.
  t.lower[1] = 250;
  t.bits[1] = 3;
  t.count = 2;
  return t;
}

TEST(BinoffsetKernel, TableOfCases) {
  struct Case {
    const char* what;
    Tables tables;
    uint64_t width;
    std::vector<uint8_t> bins, offs;
    int result;
    std::vector<uint8_t> out;  // checked whatever the result
  };
  Tables wide = two_bins();
  // Eight bits fill the whole width, so offset 255 is allowed: 250 + 255 = 505, which wraps to
  // 249.
  wide.bits[1] = 8;
  Tables zero_bits = two_bins();
  zero_bits.bits[0] = 0;
  Tables none = two_bins();
  none.count = 0;
  Tables too_many = two_bins();
  too_many.count = 257;
  Tables nine_bits = two_bins();
  nine_bits.bits[1] = 9;
  // Two kinds of failure differ in their output. A bad offset or index is reported after the
  // values have been written, so index 2 with offset 5 still yields 0 + 5 = 5. A bad bin count,
  // bit count or width is refused before any write, and the 0xAA fill remains.
  const std::vector<Case> cases = {
      {"offsets within their bins, 250 + 7 wraps",
       two_bins(),
       1,
       {0, 1, 1},
       {15, 0, 7},
       0,
       {15, 250, 1}},
      {"offset 16 in a 4-bit bin", two_bins(), 1, {0}, {16}, 1, {16}},
      {"bin index 2 meets a zero lower bound", two_bins(), 1, {1, 2}, {1, 5}, 1, {251, 5}},
      {"8 offset bits at width 1 admit 255", wide, 1, {1}, {255}, 0, {249}},
      {"0 offset bits admit only 0", zero_bits, 1, {0, 0}, {0, 1}, 1, {0, 1}},
      {"bin_count 0", none, 1, {0}, {1}, 1, {0xAA}},
      {"bin_count above 256", too_many, 1, {0}, {1}, 1, {0xAA}},
      {"offset_bits above 8 width", nine_bits, 1, {0}, {1}, 1, {0xAA}},
      {"width 3", two_bins(), 3, {0}, {1, 0, 0}, 1, {0xAA, 0xAA, 0xAA}},
      {"no elements", two_bins(), 1, {}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out.size(), 0xAA);
    const uint64_t n = c.bins.size();
    EXPECT_EQ(binoffset_join_table(out.data(), c.bins.data(), c.offs.data(), n, c.width,
                                   c.tables.lower, c.tables.bits, c.tables.count),
              c.result)
        << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(BinoffsetKernel, FullWidthBinsWrapAt64Bits) {
  Tables t;
  // The bound is 2^64 - 2, so offset 1 gives 2^64 - 1 and offset 5 wraps to 3. With 64 offset bits
  // each offset is allowed, and a limit of 1 << 64 could not be held in 64 bits.
  t.lower[0] = ~uint64_t{0} - 1;
  t.bits[0] = 64;
  t.count = 1;
  const uint8_t bins[2] = {0, 0};
  const uint64_t offs[2] = {1, 5};
  uint64_t out[2];
  EXPECT_EQ(binoffset_join_table(out, bins, offs, 2, 8, t.lower, t.bits, t.count), 0);
  EXPECT_EQ(out[0], ~uint64_t{0});
  EXPECT_EQ(out[1], 3u);
}

TEST(BinoffsetFrame, RoundTripsEveryWidth) {
  std::mt19937_64 rng(8);
  // The last bin spans the full width, so values that fit none of the narrow bins still have a
  // place.
  const std::vector<Bin> bins = {{0, 3}, {100, 6}, {5000, 12}, {0, 64}};
  for (size_t width : {1u, 2u, 4u, 8u}) {
    // Offset bits are capped at the element width, because more would be refused: at width 1, both
    // 12 and 64 become 8.
    std::vector<Bin> fitted;
    for (const Bin& b : bins)
      fitted.push_back({b.lower, uint8_t(std::min<unsigned>(b.offset_bits, 8 * width))});
    TestStream in{width, std::vector<uint8_t>(3000 * width)};
    for (size_t i = 0; i < in.count(); ++i) {
      // Cycles through arbitrary values, values below 8 for the first bin and values from 100 to
      // 163 for the second.
      const uint64_t v = (i % 3 == 0) ? rng() : (i % 3 == 1 ? rng() % 8 : 100 + rng() % 64);
      std::memcpy(in.bytes.data() + i * width, &v, width);
    }
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_binoffset, 2,
        [&](const TestStream& s) { return mavo_test::binoffset_encode(s, fitted); }, in));
    ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
    EXPECT_EQ(d.out.width, width);
    EXPECT_EQ(d.out.bytes, in.bytes) << "width " << width;
  }
}

TEST(BinoffsetFrame, EmptyStreamsWithAValidHeaderDecodeEmpty) {
  // The header holds the bin count and then a lower bound and offset bits for each bin: 2 bins, 0
  // with 4 bits, 0xFA = 250 with 3 bits. These are the bins of two_bins().
  const EncodedNode node{{TestStream{1, {}}, TestStream{1, {}}}, {0x02, 0x00, 0x04, 0xFA, 0x03}};
  const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
      mavo_test::k_ctid_binoffset, 2, mavo_test::fixed_node(node), TestStream{1, {}}));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_TRUE(d.out.bytes.empty());
}

TEST(BinoffsetFrame, RefusesBadStreamsAndHeaders) {
  const auto u8 = [](std::vector<uint8_t> v) { return TestStream::of(v); };
  const std::vector<uint8_t> good = {0x02, 0x00, 0x04, 0xFA, 0x03};
  struct Case {
    const char* what;
    EncodedNode node;
  };
  // A header must end exactly after its last bin, so one extra byte is as wrong as a missing one.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  // The first rows break the header, the middle ones the width or length of the streams, and the
  // last two the values, which are found only while joining.
  const std::vector<Case> cases = {
      {"header one byte longer", {{u8({0}), u8({1})}, longer}},
      {"header one byte shorter", {{u8({0}), u8({1})}, shorter}},
      {"bin_count 0", {{u8({0}), u8({1})}, {0x00}}},
      {"empty header", {{u8({0}), u8({1})}, {}}},
      {"9 offset bits at width 1", {{u8({0}), u8({1})}, {0x01, 0x00, 0x09}}},
      {"bins of width 2", {{TestStream::of(std::vector<uint16_t>{0}), u8({1})}, good}},
      {"offs of width 2 against a width-1 header",
       {{u8({0}), TestStream::of(std::vector<uint16_t>{1})}, good}},
      {"counts differ", {{u8({0, 1}), u8({1})}, good}},
      {"bin index 2", {{u8({0, 2}), u8({1, 1})}, good}},
      {"offset 16 in bin 0", {{u8({0}), u8({16})}, good}},
  };
  for (const Case& c : cases) {
    // The offsets serve as the input of the frame, as these hand-made nodes were not encoded from
    // real data.
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_binoffset, 2, mavo_test::fixed_node(c.node), c.node.streams[1]));
    EXPECT_TRUE(d.rejected_by(k_name)) << c.what << ": " << d.context;
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(BinoffsetFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_binoffset, 2, k_name, 3), 0u);
}

}  // namespace
