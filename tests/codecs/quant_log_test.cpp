/*
 * Tests the logarithmic dequantizer, where index 0 is zero and any other q gives sign(q) x 2^(e0 +
 * (|q| - 1) step), clamped to the finite range. The base exponent e0 is that of the smallest
 * subnormal: -24 for float16, -149 for float32 and -1074 for float64. Kernel tests check fixed bit
 * patterns, the accuracy of qlog_from_index, and that quant_log_decode agrees with it for both
 * narrow and wide index spans. Frame tests add the header rules and a round trip through the
 * encoder.
 */
#include "quant_log/quant_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "quant_cases.hpp"
#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::TestStream;

constexpr const char* k_name = "tolvi.lossy.quant_log";

using mavo_test::f32;
using mavo_test::f64;
using mavo_test::i64;

// Without an offset member here, quant_params_of supplies 0.
struct KernelCase {
  const char* what;
  uint8_t sample_type, flags;
  double step;
  std::vector<uint64_t> in, out;
};

TEST(QuantLogKernel, TableOfCases) {
  // For float16 with step 1, index 11 gives 2^(-24 + 10) = 2^-14, the smallest normal half 0x0400,
  // and index 100 gives 2^75, far above 65504. For float64, 1075 gives 2^0 = 1, and 2099 gives x =
  // 1024, the first power past the range, so it clamps. INT64_MIN is there because its magnitude,
  // 2^63, does not fit in int64_t, so plain negation can't be used to find it.
  const std::vector<KernelCase> cases = {
      {"float16 from the smallest subnormal up",
       8,
       0,
       1.0,
       {0, 1, 0xFFFF, 2, 11},
       {0x0000, 0x0001, 0x8001, 0x0002, 0x0400}},
      {"float16 beyond 65504 clamps", 8, 0, 1.0, {100, i64(-100) & 0xFFFF}, {0x7BFF, 0xFBFF}},
      {"float16 clamp at zero", 8, 1, 1.0, {i64(-100) & 0xFFFF, 11}, {0x0000, 0x0400}},
      {"float64 smallest subnormal, one, and x = 1024",
       10,
       0,
       1.0,
       {1, 1075, 2099},
       {f64(std::numeric_limits<double>::denorm_min()), f64(1.0), f64(DBL_MAX)}},
      {"float64 most negative index", 10, 0, 1.0, {i64(INT64_MIN)}, {f64(-DBL_MAX)}},
      {"float32 integer mode ignores the step", 9, 2, 1.5, {3}, {f32(3.0f)}},
      {"int8 clamp", 4, 3, 1.0, {0x80, 5}, {0, 5}},
      {"int32 without clamp copies", 6, 2, 1.0, {0xFFFFFFFF}, {0xFFFFFFFF}},
      {"uint16 ignores clamp", 1, 3, 1.0, {0xFFFF}, {0xFFFF}},
  };
  mavo_test::expect_quant_kernel_cases(quant_log_decode, quant_log_width, cases);
}

TEST(QuantLogKernel, RefusesBadParametersWritingNothing) {
  struct Case {
    const char* what;
    uint8_t sample_type, flags;
    double step;
  };
  // Unlike the linear kernel's table, this one has no subnormal step, because the header test
  // below accepts it for this codec.
  const std::vector<Case> cases = {
      {"sample type 11", 11, 0, 1.0},    {"flags 4", 9, 4, 1.0},
      {"zero step", 9, 0, 0.0},          {"NaN step", 9, 0, std::nan("")},
      {"infinite step", 9, 0, HUGE_VAL}, {"int16 without integer mode", 5, 1, 1.0},
  };
  mavo_test::expect_quant_kernel_refusals(quant_log_decode, cases);
}

// The exponential is the library's own: it must track 2^x closely over the
// whole range of a double.
TEST(QuantLogKernel, ExponentialTracksExp2) {
  const double e0 = -1074.0;
  // The last q is 20994, where x is about 1025.3, so the sweep runs from the smallest subnormal
  // through the normal range and past the clamp at 1024.
  for (int64_t q = 1; q < 21000; q += 7) {
    const double x = (static_cast<double>(q) - 1.0) * 0.1 + e0;
    const double got = qlog_from_index(q, e0, 0.1, -DBL_MAX, DBL_MAX);
    const double want = std::exp2(x);
    if (x < -1022) {
      // Subnormals have few significant bits, so a relative bound can't hold; one unit of 2^-1074
      // is allowed instead.
      ASSERT_NEAR(got, want, std::ldexp(1.0, -1074)) << q;  // subnormal: absolute
    } else if (x < 1024) {
      ASSERT_NEAR(got / want, 1.0, 1e-14) << q;
    } else {
      ASSERT_EQ(got, DBL_MAX) << q;
    }
    // Negating the index must negate the result exactly, clamped values included.
    ASSERT_EQ(qlog_from_index(-q, e0, 0.1, -DBL_MAX, DBL_MAX), -got) << q;
  }
}

// A narrow span goes through the table, a wide one element by element; the
// values must not depend on which.
TEST(QuantLogKernel, TableAndDirectEvaluationAgree) {
  std::mt19937_64 rng(31);
  std::vector<int32_t> narrow(500), wide(501);
  // Values run from -100 to 16283, so the largest possible span is 16383, whatever the generator
  // returns. Negative indices are included on purpose, since a table then has to start below zero.
  for (auto& v : narrow) v = static_cast<int32_t>(rng() % 16384) - 100;  // span below 16384
  std::copy(narrow.begin(), narrow.end(), wide.begin());
  // The distance to narrow[0] alone is 16484, so the wide span is reached for any random draw. The
  // first 500 elements stay equal, which lets the loop below compare both results index by index.
  wide[500] = narrow[0] + 16384 + 100;  // span 16384 or more: no table
  const QuantParams p{0, 0.013, 0.0};
  std::vector<float> a(narrow.size()), b(wide.size());
  ASSERT_EQ(quant_log_decode(a.data(), narrow.data(), &p, 9, narrow.size()), 0);
  ASSERT_EQ(quant_log_decode(b.data(), wide.data(), &p, 9, wide.size()), 0);
  for (size_t i = 0; i < narrow.size(); ++i) {
    // The expected value is computed in double, limited to the float range and narrowed once, so
    // both paths must match it bit for bit and not just closely.
    const float direct =
        static_cast<float>(qlog_from_index(narrow[i], -149.0, 0.013, -FLT_MAX, FLT_MAX));
    ASSERT_EQ(f32(a[i]), f32(direct)) << i;
    ASSERT_EQ(f32(b[i]), f32(direct)) << i;
  }
  // Span 0: a one-entry table.
  const std::vector<int16_t> same(40, 7);
  std::vector<uint16_t> h(same.size());
  const QuantParams one{0, 1.0, 0.0};
  ASSERT_EQ(quant_log_decode(h.data(), same.data(), &one, 8, same.size()), 0);
  // Index 7 gives 2^(-24 + 6) = 2^-18, which is 64 units of 2^-24, or 0x0040.
  for (uint16_t v : h) EXPECT_EQ(v, 0x0040);  // 2^-18
}

TEST(QuantLogFrame, ValidatesTheHeader) {
  using mavo_test::quant_header;
  auto short_header = quant_header(9, 0, 1.0);
  short_header.pop_back();
  auto long_header = quant_header(9, 0, 1.0);
  long_header.push_back(0);
  // The step rules are looser than for the linear codec: a subnormal step passes, and integer mode
  // takes 1.5 since it ignores the step. Zero, negative, infinite and NaN steps are still refused.
  const std::vector<mavo_test::QuantHeaderCase> cases = {
      {"9 bytes", short_header, 4, false},
      {"11 bytes", long_header, 4, false},
      {"sample type 11", quant_header(11, 0, 1.0), 4, false},
      {"float64 header on 4-byte elements", quant_header(10, 0, 1.0), 4, false},
      {"step 0", quant_header(9, 0, 0.0), 4, false},
      {"step -1", quant_header(9, 0, -1.0), 4, false},
      {"infinite step", quant_header(9, 0, HUGE_VAL), 4, false},
      {"NaN step", quant_header(9, 0, std::nan("")), 4, false},
      {"flags 4", quant_header(9, 4, 1.0), 4, false},
      {"int16 with flags 1", quant_header(5, 1, 1.0), 2, false},
      {"subnormal step", quant_header(9, 0, std::ldexp(1.0, -1074)), 4, true},
      {"float32 integer mode with step 1.5", quant_header(9, 2, 1.5), 4, true},
      {"int16 integer mode with clamp", quant_header(5, 3, 1.0), 2, true},
  };
  mavo_test::expect_quant_header_cases(mavo_test::k_ctid_quant_log, k_name, cases);
}

TEST(QuantLogFrame, EmptyStreamDecodesEmpty) {
  // The width of 2 has to match sample type 8, or the header would be refused before the empty
  // stream mattered.
  mavo_test::expect_quant_empty_stream(mavo_test::k_ctid_quant_log, 2,
                                       mavo_test::quant_header(8, 0, 1.0));
}

// Samples spread over many orders of magnitude come back as
// sign x 2^(e0 + (|q| - 1) step), within half a step in log2.
TEST(QuantLogFrame, RoundTripsFloatSamples) {
  std::mt19937_64 rng(32);
  std::normal_distribution<double> dist(0.0, 20.0);
  std::vector<float> f(3000);
  for (size_t i = 0; i < f.size(); ++i) {
    // The normal draw is the exponent, so magnitudes typically range over tens of powers of two;
    // the next line alternates the sign.
    const double mag = std::exp2(dist(rng));
    f[i] = static_cast<float>(i % 2 ? -mag : mag);
  }
  // Zero has no logarithm and takes the reserved index 0. It is compared by its bits below, and
  // the loop starts at 1 because dividing by it or taking its log2 would be meaningless.
  f[0] = 0.0f;
  const double step = 0.01;
  const TestStream in = TestStream::of(f);
  const auto enc = [&](const TestStream& s) { return mavo_test::quant_log_encode(s, 9, 0, step); };
  const auto d =
      mavo_test::decompress_tolvi(mavo_test::tolvi_frame(mavo_test::k_ctid_quant_log, 1, enc, in));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  const auto q = enc(in).streams[0].as<int32_t>();
  const auto got = d.out.as<float>();
  ASSERT_EQ(got.size(), f.size());
  EXPECT_EQ(f32(got[0]), 0u);
  for (size_t i = 1; i < f.size(); ++i) {
    // Repeats the decoding formula with std::exp2: index 14901 gives -149 + 14900 x 0.01 = 0, so
    // the sample is 1.
    const double x = -149.0 + (std::fabs(double(q[i])) - 1.0) * step;
    const double want = (q[i] < 0 ? -1.0 : 1.0) * std::exp2(x);
    ASSERT_NEAR(got[i] / want, 1.0, 1e-6) << i;
    // An error of half a step in the exponent is a ratio between the decoded and original sample,
    // so the bound is on the log2 of that ratio, not on the difference.
    ASSERT_NEAR(std::log2(std::fabs(got[i] / f[i])), 0.0, step / 2 + 1e-6) << i;
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(QuantLogFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_quant_log, 1, k_name, 8), 0u);
}

}  // namespace
