#include "intmult/intmult.h"

#include <gtest/gtest.h>

#include <random>

#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

constexpr const char* k_name = "tolvi.lossless.pco_intmult";

TEST(IntmultKernel, TableOfCases) {
  struct Case {
    const char* what;
    uint64_t width, base, mult, adj;
    int result;
    uint64_t out;  // 0xAA.. when nothing may be written
  };
  const std::vector<Case> cases = {
      {"width 1 wraps: 20 * 16 + 3 = 323", 1, 16, 20, 3, 0, 67},
      {"width 2 wraps: 65 * 1000 + 999", 2, 1000, 65, 999, 0, 463},
      {"width 4", 4, 3, 0x60000000, 2, 0, 0x20000002},
      {"width 8 wraps", 8, 1ull << 63, 3, 5, 0, (1ull << 63) + 5},
      {"adjustment equal to base, still written", 1, 16, 1, 16, 1, 32},
      {"base 1", 1, 1, 1, 0, 1, 0xAA},
      {"base 0", 2, 0, 1, 0, 1, 0xAAAA},
      {"width 1 compares the low bits of base", 1, 256 + 10, 1, 10, 1, 20},
  };
  for (const Case& c : cases) {
    uint8_t out[8], mult[8] = {}, adj[8] = {};
    std::memset(out, 0xAA, sizeof out);
    std::memcpy(mult, &c.mult, c.width);
    std::memcpy(adj, &c.adj, c.width);
    EXPECT_EQ(intmult_join(out, mult, adj, 1, c.width, c.base), c.result) << c.what;
    uint64_t got = 0;
    std::memcpy(&got, out, c.width);
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(IntmultKernel, RefusesWidth3AndAcceptsNoElements) {
  uint8_t out[3] = {};
  const uint8_t in[3] = {};
  EXPECT_EQ(intmult_join(out, in, in, 1, 3, 10), 1);
  EXPECT_EQ(intmult_join(nullptr, nullptr, nullptr, 0, 4, 10), 0);
}

// Vector steps against the rule, with one bad adjustment anywhere.
TEST(IntmultKernel, MatchesTheElementRuleAtEveryWidthAndLength) {
  std::mt19937_64 rng(9);
  for (size_t width : {1u, 2u, 4u, 8u}) {
    const uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    const uint64_t base = 2 + rng() % std::min<uint64_t>(mask - 1, 1000000);
    for (size_t n : {15u, 16u, 17u, 64u, 65u, 1000u}) {
      for (size_t bad_at : {n, size_t{0}, n - 1, n / 2}) {
        std::vector<uint8_t> m(n * width), a(n * width), out(n * width);
        for (size_t j = 0; j < n; ++j) {
          const uint64_t mv = rng();
          const uint64_t av = j == bad_at ? base : rng() % base;
          std::memcpy(&m[j * width], &mv, width);
          std::memcpy(&a[j * width], &av, width);
        }
        const int r = intmult_join(out.data(), m.data(), a.data(), n, width, base);
        EXPECT_EQ(r, bad_at < n ? 1 : 0) << "width " << width << " n " << n;
        for (size_t j = 0; j < n; ++j) {
          uint64_t mv = 0, av = 0, got = 0;
          std::memcpy(&mv, &m[j * width], width);
          std::memcpy(&av, &a[j * width], width);
          std::memcpy(&got, &out[j * width], width);
          ASSERT_EQ(got, (av + mv * base) & mask) << "width " << width << " n " << n << " j " << j;
        }
      }
    }
  }
}

TEST(IntmultFrame, RoundTripsEveryWidth) {
  std::mt19937_64 rng(10);
  for (size_t width : {1u, 2u, 4u, 8u}) {
    const uint64_t base = width == 1 ? 10 : 1000;
    TestStream in{width, std::vector<uint8_t>(2000 * width)};
    for (size_t i = 0; i < in.count(); ++i) {
      const uint64_t v = (rng() % 50) * base + (i % 3);
      std::memcpy(in.bytes.data() + i * width, &v, width);
    }
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_intmult, 2,
        [&](const TestStream& s) { return mavo_test::intmult_encode(s, base); }, in));
    ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
    EXPECT_EQ(d.out.bytes, in.bytes) << "width " << width;
  }
}

TEST(IntmultFrame, EmptyStreamsWithAValidHeaderDecodeEmpty) {
  const EncodedNode node{{TestStream{2, {}}, TestStream{2, {}}}, {0x10, 0x00}};
  const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
      mavo_test::k_ctid_intmult, 2, mavo_test::fixed_node(node), TestStream{2, {}}));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_TRUE(d.out.bytes.empty());
}

TEST(IntmultFrame, RefusesBadStreamsAndHeaders) {
  const auto u16 = [](std::vector<uint16_t> v) { return TestStream::of(v); };
  struct Case {
    const char* what;
    EncodedNode node;
  };
  const std::vector<Case> cases = {
      {"widths differ", {{u16({1}), TestStream::of(std::vector<uint32_t>{1})}, {16, 0}}},
      {"counts differ", {{u16({1, 2}), u16({1})}, {16, 0}}},
      {"header of W + 1 bytes", {{u16({1}), u16({1})}, {16, 0, 0}}},
      {"header of W - 1 bytes", {{u16({1}), u16({1})}, {16}}},
      {"base 1", {{u16({1}), u16({0})}, {1, 0}}},
      {"base 0", {{u16({1}), u16({0})}, {0, 0}}},
      {"adjustment equal to base", {{u16({1}), u16({16})}, {16, 0}}},
  };
  for (const Case& c : cases) {
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_intmult, 2, mavo_test::fixed_node(c.node), c.node.streams[0]));
    EXPECT_TRUE(d.rejected_by(k_name)) << c.what << ": " << d.context;
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(IntmultFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_intmult, 2, k_name, 4), 0u);
}

}  // namespace
