#include "floatquant/floatquant.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

constexpr const char* k_name = "tolvi.lossless.pco_floatquant";

TEST(FloatquantKernel, TableOfCases) {
  struct Case {
    const char* what;
    uint32_t prim, sec;
    unsigned k;
    int result;
    uint32_t out;
  };
  const std::vector<Case> cases = {
      {"1.0", 0x17F00000, 0, 3, 0, 0x3F800000},
      {"-1.0: negative low bits are complemented", 0x080FFFFF, 0, 3, 0, 0xBF800000},
      {"sec 2^k is written but refused", 0x17F00000, 8, 3, 1, 0x3F800008},
      {"k 23 keeps only the sign and exponent in prim", 0x17F, 0, 23, 0, 0x3F800000},
      {"prim bits shifted out are lost", 0xF7F00000, 0, 3, 0, 0x3F800000},
      {"k 0", 0x17F00000, 0, 0, 1, 0xAAAAAAAA},
      {"k 24 at width 4", 0x17F00000, 0, 24, 1, 0xAAAAAAAA},
  };
  for (const Case& c : cases) {
    uint32_t out = 0xAAAAAAAA;
    EXPECT_EQ(floatquant_join(&out, &c.prim, &c.sec, 1, 4, c.k), c.result) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(FloatquantKernel, RefusesOtherWidthsAndKAbove52) {
  uint64_t out = 7;
  const uint64_t in = 0;
  EXPECT_EQ(floatquant_join(&out, &in, &in, 1, 2, 3), 1);
  EXPECT_EQ(floatquant_join(&out, &in, &in, 1, 8, 53), 1);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(floatquant_join(&out, &in, &in, 1, 8, 52), 0);
  EXPECT_EQ(floatquant_join(nullptr, nullptr, nullptr, 0, 4, 3), 0);
}

template <class U>
U latent_of(U b) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  return (b & S) ? U(~b) : U(b ^ S);
}

template <class U>
U from_latent(U l) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  return (l & S) ? U(l ^ S) : U(~l);
}

// Vector steps against the rule, bad elements included.
template <class U>
void compare_with_rule(unsigned k) {
  constexpr unsigned B = 8 * sizeof(U);
  constexpr U S = U{1} << (B - 1);
  std::mt19937_64 rng(k);
  for (size_t n : {15u, 16u, 17u, 100u, 1000u}) {
    std::vector<U> p(n), s(n), out(n);
    bool any_bad = false;
    for (size_t j = 0; j < n; ++j) {
      p[j] = static_cast<U>(rng());
      s[j] = static_cast<U>(rng() % (j == n / 3 && n == 100 ? U(-1) : (U{1} << k)));
      any_bad |= (s[j] >> k) != 0;
    }
    EXPECT_EQ(floatquant_join(out.data(), p.data(), s.data(), n, sizeof(U), k), any_bad ? 1 : 0);
    const U M = static_cast<U>((U{1} << k) - 1);
    for (size_t j = 0; j < n; ++j) {
      const U low = p[j] < (S >> k) ? U(M - s[j]) : s[j];
      ASSERT_EQ(out[j], from_latent<U>(U(U(p[j] << k) + low))) << "n " << n << " j " << j;
    }
  }
}

TEST(FloatquantKernel, MatchesTheElementRule) {
  for (unsigned k : {1u, 7u, 23u}) compare_with_rule<uint32_t>(k);
  for (unsigned k : {1u, 20u, 52u}) compare_with_rule<uint64_t>(k);
}

template <class F>
TestStream special_floats(size_t n) {
  std::vector<F> v;
  const F specials[] = {F(0),
                        -F(0),
                        F(1),
                        F(-1),
                        std::numeric_limits<F>::infinity(),
                        -std::numeric_limits<F>::infinity(),
                        std::numeric_limits<F>::quiet_NaN(),
                        std::numeric_limits<F>::denorm_min(),
                        -std::numeric_limits<F>::denorm_min(),
                        std::numeric_limits<F>::max(),
                        std::numeric_limits<F>::lowest()};
  for (F f : specials) v.push_back(f);
  std::mt19937_64 rng(2);
  std::normal_distribution<double> dist(0.0, 100.0);
  while (v.size() < n) v.push_back(static_cast<F>(dist(rng)));
  return TestStream::of(v);
}

TEST(FloatquantFrame, RoundTripsFloatsBitForBit) {
  struct Case {
    TestStream in;
    unsigned k;
  };
  const std::vector<Case> cases = {
      {special_floats<float>(1000), 1},   {special_floats<float>(1000), 12},
      {special_floats<float>(1000), 23},  {special_floats<double>(1000), 1},
      {special_floats<double>(1000), 30}, {special_floats<double>(1000), 52},
  };
  for (const Case& c : cases) {
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_floatquant, 2,
        [&](const TestStream& s) { return mavo_test::floatquant_encode(s, c.k); }, c.in));
    ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
    EXPECT_EQ(d.out.bytes, c.in.bytes) << "width " << c.in.width << " k " << c.k;
  }
}

TEST(FloatquantFrame, EmptyStreamsWithAValidHeaderDecodeEmpty) {
  const EncodedNode node{{TestStream{8, {}}, TestStream{8, {}}}, {52}};
  const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
      mavo_test::k_ctid_floatquant, 2, mavo_test::fixed_node(node), TestStream{8, {}}));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_TRUE(d.out.bytes.empty());
}

TEST(FloatquantFrame, RefusesBadStreamsAndHeaders) {
  const auto u32 = [](std::vector<uint32_t> v) { return TestStream::of(v); };
  const auto u64 = [](std::vector<uint64_t> v) { return TestStream::of(v); };
  struct Case {
    const char* what;
    EncodedNode node;
  };
  const std::vector<Case> cases = {
      {"widths 4 and 8", {{u32({1}), u64({0})}, {3}}},
      {"width 2",
       {{TestStream::of(std::vector<uint16_t>{1}), TestStream::of(std::vector<uint16_t>{0})}, {3}}},
      {"counts differ", {{u32({1, 2}), u32({0})}, {3}}},
      {"header of 2 bytes", {{u32({1}), u32({0})}, {3, 0}}},
      {"empty header", {{u32({1}), u32({0})}, {}}},
      {"k 0", {{u32({1}), u32({0})}, {0}}},
      {"k 24 at width 4", {{u32({1}), u32({0})}, {24}}},
      {"k 53 at width 8", {{u64({1}), u64({0})}, {53}}},
      {"sec 2^k", {{u32({0x17F00000}), u32({8})}, {3}}},
  };
  for (const Case& c : cases) {
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_floatquant, 2, mavo_test::fixed_node(c.node), c.node.streams[0]));
    EXPECT_TRUE(d.rejected_by(k_name)) << c.what << ": " << d.context;
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(FloatquantFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_floatquant, 2, k_name, 5), 0u);
}

}  // namespace
