#include "floatmult/floatmult.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

constexpr const char* k_name = "tolvi.lossless.pco_floatmult";

TEST(FloatmultKernel, Width4Cases) {
  struct Case {
    const char* what;
    double base;
    uint32_t prim, sec, out;
  };
  const std::vector<Case> cases = {
      {"3 x 1", 1.0, 0x80000003, 0x80000000, 0x40400000},
      {"-3 x 1", 1.0, 0x7FFFFFFC, 0x80000000, 0xC0400000},
      {"adjusted one float up", 1.0, 0x80000003, 0x80000001, 0x40400001},
      {"m = 2^24 + 1 maps to 16777218", 1.0, 0x81000001, 0x80000000, 0x4B800001},
      {"latent adjustment wraps", 1.0, 0x80000000, 0, 0xFFFFFFFF},
      {"+0 x 1", 1.0, 0x80000000, 0x80000000, 0x00000000},
      {"+0 x -1 is -0", -1.0, 0x80000000, 0x80000000, 0x80000000},
      {"base rounded to float once", 0.1, 0x8000000A, 0x80000000,
       std::bit_cast<uint32_t>(10.0f * 0.1f)},
  };
  for (const Case& c : cases) {
    uint32_t out = 0;
    EXPECT_EQ(floatmult_join(&out, &c.prim, &c.sec, 1, 4, c.base), 0) << c.what;
    EXPECT_EQ(out, c.out) << c.what << std::hex << " got " << out;
  }
}

TEST(FloatmultKernel, Width8Cases) {
  constexpr uint64_t S = 1ull << 63;
  struct Case {
    const char* what;
    double base;
    uint64_t prim, sec, out;
  };
  const std::vector<Case> cases = {
      {"10 x 0.5", 0.5, S + 10, S, 0x4014000000000000},
      {"-0 x 2", 2.0, S - 1, S, 0x8000000000000000},
      {"m = 2^53 + 1 maps to 2^53 + 2", 1.0, S + (1ull << 53) + 1, S, 0x4340000000000001},
  };
  for (const Case& c : cases) {
    uint64_t out = 0;
    EXPECT_EQ(floatmult_join(&out, &c.prim, &c.sec, 1, 8, c.base), 0) << c.what;
    EXPECT_EQ(out, c.out) << c.what << std::hex << " got " << out;
  }
}

TEST(FloatmultKernel, RefusesOtherWidthsWritingNothing) {
  uint16_t out = 7;
  const uint16_t in = 0;
  EXPECT_EQ(floatmult_join(&out, &in, &in, 1, 2, 1.0), 1);
  EXPECT_EQ(out, 7);
}

template <class U, class F>
U reference(U p, U s, F base) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  constexpr U C = U{1} << (sizeof(U) == 4 ? 24 : 53);
  constexpr U K = sizeof(U) == 4 ? U(0x4a800000u) : U(0x4320000000000000u);
  const U m = p >= S ? U(p - S) : U((S - 1) - p);
  U f = m < C ? std::bit_cast<U>(static_cast<F>(m)) : U(m + K);
  if (p < S) f ^= S;
  const U y = std::bit_cast<U>(std::bit_cast<F>(f) * base);
  const U ly = (y & S) ? U(~y) : U(y ^ S);
  const U l = U(ly + s + S);
  return (l & S) ? U(l ^ S) : U(~l);
}

// Vector steps against the rule, bit for bit.
template <class U, class F>
void compare_with_rule(double base) {
  std::mt19937_64 rng(6);
  for (size_t n : {15u, 16u, 17u, 1000u}) {
    std::vector<U> p(n), s(n), out(n);
    for (size_t j = 0; j < n; ++j) {
      p[j] = static_cast<U>(rng());
      s[j] = static_cast<U>(rng());
    }
    ASSERT_EQ(floatmult_join(out.data(), p.data(), s.data(), n, sizeof(U), base), 0);
    for (size_t j = 0; j < n; ++j) {
      const U want = reference<U, F>(p[j], s[j], static_cast<F>(base));
      ASSERT_EQ(out[j], want) << "n " << n << " j " << j;
    }
  }
}

TEST(FloatmultKernel, MatchesTheElementRule) {
  for (double base : {1.0, -0.37, 1e-30, 12345.5}) {
    compare_with_rule<uint32_t, float>(base);
    compare_with_rule<uint64_t, double>(base);
  }
}

template <class F>
TestStream multiples(double base, size_t n) {
  std::vector<F> v;
  std::mt19937_64 rng(12);
  for (size_t i = 0; i < n; ++i) {
    const double m = static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000);
    // Mostly exact multiples, some off by a few ulps, some far from any.
    F x = static_cast<F>(m) * static_cast<F>(base);
    if (i % 5 == 1) x = std::nextafter(x, F(1e30));
    if (i % 7 == 3) x = static_cast<F>(std::ldexp(static_cast<double>(rng() % 1000), 40));
    v.push_back(x);
  }
  v.push_back(std::numeric_limits<F>::infinity());
  v.push_back(-F(0));
  v.push_back(std::numeric_limits<F>::denorm_min());
  return TestStream::of(v);
}

TEST(FloatmultFrame, RoundTripsFloatsBitForBit) {
  for (double base : {0.01, -2.5, 3.0}) {
    for (const TestStream& in : {multiples<float>(base, 1500), multiples<double>(base, 1500)}) {
      const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
          mavo_test::k_ctid_floatmult, 2,
          [&](const TestStream& s) { return mavo_test::floatmult_encode(s, base); }, in));
      ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
      EXPECT_EQ(d.out.bytes, in.bytes) << "width " << in.width << " base " << base;
    }
  }
}

std::vector<uint8_t> f64_header(double v) {
  std::vector<uint8_t> h(8);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(bits >> (8 * i));
  return h;
}

TEST(FloatmultFrame, AcceptsAnInfiniteBaseAndEmptyStreams) {
  const auto u32 = [](std::vector<uint32_t> v) { return TestStream::of(v); };
  const EncodedNode inf{{u32({0x80000001}), u32({0x80000000})}, f64_header(HUGE_VAL)};
  auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
      mavo_test::k_ctid_floatmult, 2, mavo_test::fixed_node(inf), inf.streams[0]));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_EQ(d.out.as<uint32_t>(), std::vector<uint32_t>{0x7F800000});

  const EncodedNode empty{{u32({}), u32({})}, f64_header(1.0)};
  d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
      mavo_test::k_ctid_floatmult, 2, mavo_test::fixed_node(empty), empty.streams[0]));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_TRUE(d.out.bytes.empty());
}

TEST(FloatmultFrame, RefusesBadStreamsAndHeaders) {
  const auto u32 = [](std::vector<uint32_t> v) { return TestStream::of(v); };
  const auto one = f64_header(1.0);
  struct Case {
    const char* what;
    EncodedNode node;
  };
  const std::vector<Case> cases = {
      {"widths 4 and 8", {{u32({1}), TestStream::of(std::vector<uint64_t>{0})}, one}},
      {"width 2",
       {{TestStream::of(std::vector<uint16_t>{1}), TestStream::of(std::vector<uint16_t>{0})}, one}},
      {"counts differ", {{u32({1, 2}), u32({0})}, one}},
      {"header of 7 bytes",
       {{u32({1}), u32({0})}, std::vector<uint8_t>(one.begin(), one.end() - 1)}},
      {"header of 9 bytes",
       {{u32({1}), u32({0})},
        [&] {
          auto h = one;
          h.push_back(0);
          return h;
        }()}},
      {"base +0", {{u32({1}), u32({0})}, f64_header(0.0)}},
      {"base -0", {{u32({1}), u32({0})}, f64_header(-0.0)}},
      {"base NaN", {{u32({1}), u32({0})}, f64_header(std::nan(""))}},
  };
  for (const Case& c : cases) {
    const auto d = mavo_test::decompress_tolvi(mavo_test::tolvi_frame(
        mavo_test::k_ctid_floatmult, 2, mavo_test::fixed_node(c.node), c.node.streams[0]));
    EXPECT_TRUE(d.rejected_by(k_name)) << c.what << ": " << d.context;
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(FloatmultFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_floatmult, 2, k_name, 6), 0u);
}

}  // namespace
