/*
 * Tests the join that merges two streams into one by taking elements from them in turn, beginning
 * with the first. The kernel tests call deinterleave_join directly and compare its output with the
 * rule that position j comes from stream j % 2 at index j / 2. The frame tests send the same split
 * through a frame and its decompression, where stream lengths and widths are checked too. The
 * first stream may hold one element more than the second, and other differences are refused.
 */
#include "deinterleave/deinterleave.h"

#include <gtest/gtest.h>

#include <random>

#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

// Frame tests look for this name in a failure, so an error raised elsewhere does not count as a
// refusal.
constexpr const char* k_name = "tolvi.lossless.deinterleave";

TEST(DeinterleaveKernel, MergesEvenAndOddPositions) {
  struct Case {
    std::vector<uint32_t> s0, s1, want;
  };
  const std::vector<Case> cases = {
      {{1, 3, 5}, {2, 4}, {1, 2, 3, 4, 5}},
      {{1, 3}, {2, 4}, {1, 2, 3, 4}},
      {{7}, {}, {7}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out(c.want.size());
    // The count passed is that of the merged output, not of one stream: 5 elements take 3 from s0
    // and 2 from s1. The last argument is the element width in bytes.
    deinterleave_join(out.data(), c.s0.data(), c.s1.data(), out.size(), 4);
    EXPECT_EQ(out, c.want);
  }
}

// Vector steps against the rule, for the four integer widths and two widths
// only the byte path serves, at lengths around the block size.
TEST(DeinterleaveKernel, MatchesTheElementRuleAtEveryWidthAndLength) {
  // The fixed seed gives the same data on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(3);
  for (size_t width : {1u, 2u, 3u, 4u, 8u, 16u}) {
    for (size_t n : {1u, 2u, 31u, 32u, 33u, 127u, 128u, 129u, 1001u}) {
      // For odd n the extra element belongs to s0: n = 33 splits into 17 and 16. At n = 1, s1 is
      // empty and must not be needed.
      std::vector<uint8_t> s0(((n + 1) / 2) * width), s1((n / 2) * width), out(n * width);
      for (auto& b : s0) b = static_cast<uint8_t>(rng());
      for (auto& b : s1) b = static_cast<uint8_t>(rng());
      deinterleave_join(out.data(), s0.data(), s1.data(), n, width);
      for (size_t j = 0; j < n; ++j) {
        // Position 5 is odd, so it comes from s1 at index 5 / 2 = 2. Indices are scaled by width
        // because the buffers hold bytes.
        const uint8_t* src = (j % 2 == 0 ? s0.data() : s1.data()) + (j / 2) * width;
        ASSERT_EQ(0, std::memcmp(out.data() + j * width, src, width))
            << "width " << width << " n " << n << " j " << j;
      }
    }
  }
}

TEST(DeinterleaveFrame, RoundTripsEveryWidth) {
  std::mt19937_64 rng(4);
  for (size_t width : {1u, 2u, 4u, 8u}) {
    // Covers an empty input, a single element with an empty second stream, and an odd and an even
    // length.
    for (size_t n : {0u, 1u, 1001u, 4096u}) {
      TestStream in{width, std::vector<uint8_t>(n * width)};
      for (auto& b : in.bytes) b = static_cast<uint8_t>(rng() % 7);
      const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
          mavo_test::k_ctid_deinterleave, 2, mavo_test::deinterleave_encode, in));
      ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
      EXPECT_EQ(d.out.width, width);
      EXPECT_EQ(d.out.bytes, in.bytes) << "width " << width << " n " << n;
    }
  }
}

TEST(DeinterleaveFrame, IgnoresAnyCodecHeader) {
  const TestStream in = TestStream::of(std::vector<uint16_t>{1, 2, 3, 4, 5});
  EncodedNode node = mavo_test::deinterleave_encode(in);
  // The codec needs no header of its own, so arbitrary bytes there must not change the decoded
  // data or cause a refusal.
  node.header = {0xFF, 0x00, 0x13};
  const auto d = mavo_test::decompress_tolvi(
      mavo_test::tolvi_frame(mavo_test::k_ctid_deinterleave, 2, mavo_test::fixed_node(node), in));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_EQ(d.out.bytes, in.bytes);
}

TEST(DeinterleaveFrame, RefusesInconsistentStreams) {
  struct Case {
    const char* what;
    TestStream s0, s1;
  };
  // An odd total leaves exactly one element more in s0, so s1 may never be longer and s0 may not
  // lead by two. Both streams must also have the same element width.
  const std::vector<Case> cases = {
      {"s1 longer than s0", TestStream::of(std::vector<uint16_t>{}),
       TestStream::of(std::vector<uint16_t>{1})},
      {"s0 two longer", TestStream::of(std::vector<uint16_t>{1, 2, 3}),
       TestStream::of(std::vector<uint16_t>{4})},
      {"widths 2 and 4", TestStream::of(std::vector<uint16_t>{1}),
       TestStream::of(std::vector<uint32_t>{2})},
  };
  for (const Case& c : cases) {
    const EncodedNode node{{c.s0, c.s1}, {}};
    // Its size matches the two streams together, for example (3 + 1) * 2 = 8 bytes in the second
    // case. The content stays zero, since the frame must be refused before any data could be
    // compared.
    const TestStream in{c.s0.width,
                        std::vector<uint8_t>((c.s0.count() + c.s1.count()) * c.s0.width)};
    const auto d = mavo_test::decompress_tolvi(
        mavo_test::tolvi_frame(mavo_test::k_ctid_deinterleave, 2, mavo_test::fixed_node(node), in));
    EXPECT_TRUE(d.rejected_by(k_name)) << c.what << ": " << d.context;
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(DeinterleaveFrame, RandomNodesDecodeOrFailCleanly) {
  // Besides getting through the random nodes without a crash, the run has to return a count above
  // zero.
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_deinterleave, 2, k_name, 2), 0u);
}

}  // namespace
