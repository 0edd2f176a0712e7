/*
 * Tests the linear dequantizer, which multiplies a signed index by the step, clamps the product to
 * the finite range of the sample type and narrows it. Kernel tests call quant_linear_decode
 * directly and compare bit patterns, so rounding and the sign of zero count. Frame tests send a
 * header and elements through a compressed frame and so also cover the header rules. With flag 2
 * the step is left out: float samples are the converted index, and integer samples are copied,
 * apart from negatives that flag 1 turns to zero.
 */
#include "quant_linear/quant_linear.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>

#include "quant_cases.hpp"
#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::EncodedNode;
using mavo_test::TestStream;

constexpr const char* k_name = "tolvi.lossy.quant_linear";

using mavo_test::f32;
using mavo_test::f64;
using mavo_test::i64;

// Has no offset member, so quant_params_of fills in 0. Expected values are zero-extended to 64
// bits, which is why a negative int16 result is masked with 0xFFFF.
struct KernelCase {
  const char* what;
  uint8_t sample_type, flags;
  double step;
  std::vector<uint64_t> in, out;  // elements of the sample width
};

TEST(QuantLinearKernel, TableOfCases) {
  // The float32 index 16777217 is 2^24 + 1, which float32 can't hold, so it becomes 2^24. In
  // float16, 2049 lies midway between 2048 and 2050 and goes to 2050, 0x6801. With step 4, 30000
  // gives 120000, above the largest half 65504, hence 0x7BFF. A step of 2^-26 is a quarter of the
  // smallest subnormal 2^-24 and rounds to a zero that keeps its sign; 2^-25 is exactly half and
  // rounds up to 0x0001.
  const std::vector<KernelCase> cases = {
      {"int16 integer mode copies", 5, 2, 1.0, {i64(-5), 0, 7}, {i64(-5) & 0xFFFF, 0, 7}},
      {"int16 clamp", 5, 3, 1.0, {i64(-5) & 0xFFFF, 0, 7}, {0, 0, 7}},
      {"int64 clamp", 7, 3, 1.0, {i64(INT64_MIN), 1}, {0, 1}},
      {"uint8 ignores clamp", 0, 3, 1.0, {255}, {255}},
      {"float32 integer mode skips the step",
       9,
       2,
       2.0,
       {3, 16777217},
       {f32(3.0f), f32(16777216.0f)}},
      {"float32 integer mode clamp", 9, 3, 2.0, {i64(-3) & 0xFFFFFFFF}, {f32(0.0f)}},
      {"float16 integer mode rounds ties away", 8, 2, 1.0, {2049}, {0x6801}},
      {"float64 integer mode", 10, 2, 1.0, {i64(-(1ll << 60))}, {f64(-std::ldexp(1.0, 60))}},
      {"float32 scaled", 9, 0, 0.5, {i64(-3) & 0xFFFFFFFF}, {f32(-1.5f)}},
      {"float32 scaled clamp", 9, 1, 0.5, {i64(-3) & 0xFFFFFFFF}, {f32(0.0f)}},
      {"float16 tie away from zero", 8, 0, 1.0, {2049}, {0x6801}},
      {"float16 clamps to the largest half",
       8,
       0,
       4.0,
       {30000, i64(-30000) & 0xFFFF},
       {0x7BFF, 0xFBFF}},
      {"float16 below half the smallest subnormal",
       8,
       0,
       std::ldexp(1.0, -26),
       {1, 0xFFFF},
       {0x0000, 0x8000}},
      {"float16 half the smallest subnormal", 8, 0, std::ldexp(1.0, -25), {1}, {0x0001}},
      {"float64 overflow clamps, never infinity",
       10,
       0,
       DBL_MAX,
       {2, i64(-2)},
       {f64(DBL_MAX), f64(-DBL_MAX)}},
      {"float32 overflow clamps", 9, 0, 1e38, {10}, {f32(FLT_MAX)}},
  };
  mavo_test::expect_quant_kernel_cases(quant_linear_decode, quant_linear_width, cases);
}

TEST(QuantLinearKernel, RefusesBadParametersWritingNothing) {
  struct Case {
    const char* what;
    uint8_t sample_type, flags;
    double step;
  };
  // Apart from the fault in its name each row is valid, so a refusal points at that rule. 1e-310
  // is positive but below DBL_MIN, about 2.2e-308.
  const std::vector<Case> cases = {
      {"sample type 11", 11, 0, 1.0},
      {"flags 4", 9, 4, 1.0},
      {"subnormal step", 9, 0, 1e-310},
      {"negative step", 9, 0, -1.0},
      {"int16 without integer mode", 5, 1, 1.0},
      {"fractional step in integer mode", 9, 2, 1.5},
  };
  mavo_test::expect_quant_kernel_refusals(quant_linear_decode, cases);
  const QuantParams ok{0, 1.0, 0.0};
  // A count of 0 with valid parameters succeeds even with null buffers, so the kernel must not
  // demand pointers before it looks at the count.
  EXPECT_EQ(quant_linear_decode(nullptr, nullptr, &ok, 9, 0), 0);
}

// The blocked loops against a per-element evaluation of the formula.
TEST(QuantLinearKernel, EveryElementFollowsTheFormula) {
  std::mt19937_64 rng(21);
  // 15, 16 and 17 sit around a block of 16, so a loop that mishandles its remainder fails here; 1
  // gives a remainder with no full block.
  for (size_t n : {1u, 15u, 16u, 17u, 1000u}) {
    std::vector<int32_t> q(n);
    for (auto& v : q) v = static_cast<int32_t>(rng());
    std::vector<float> out(n);
    // With this step an index beyond about 1.13e9 in magnitude passes FLT_MAX. Random int32 values
    // reach 2.15e9, so clamped and unclamped elements are mixed within the same blocks.
    const QuantParams p{0, 3.0e29, 0.0};
    ASSERT_EQ(quant_linear_decode(out.data(), q.data(), &p, 9, n), 0);
    for (size_t j = 0; j < n; ++j) {
      const double v = 3.0e29 * q[j];
      // Clamping comes before the narrowing to float; the other way round, a large product would
      // already have left the float range.
      const double r = std::fmin(std::fmax(v, -double(FLT_MAX)), double(FLT_MAX));
      ASSERT_EQ(f32(out[j]), f32(static_cast<float>(r))) << j;
    }
  }
}

TEST(QuantLinearFrame, ValidatesTheHeader) {
  using mavo_test::quant_header;
  using mavo_test::resized;
  // The valid header is 10 bytes long, so 9 and 11 bracket it. DBL_MIN and DBL_MAX are accepted
  // and mark the ends of the step range, while the element width must agree with the sample type:
  // type 9 needs 4 bytes.
  const std::vector<mavo_test::QuantHeaderCase> cases = {
      {"9 bytes", resized(quant_header(9, 0, 1.0), 9), 4, false},
      {"11 bytes", resized(quant_header(9, 0, 1.0), 11), 4, false},
      {"sample type 11", quant_header(11, 0, 1.0), 4, false},
      {"float32 header on 2-byte elements", quant_header(9, 0, 1.0), 2, false},
      {"flags 4", quant_header(9, 4, 1.0), 4, false},
      {"step 0", quant_header(9, 0, 0.0), 4, false},
      {"step -0", quant_header(9, 0, -0.0), 4, false},
      {"step -1", quant_header(9, 0, -1.0), 4, false},
      {"subnormal step", quant_header(9, 0, std::ldexp(1.0, -1074)), 4, false},
      {"infinite step", quant_header(9, 0, HUGE_VAL), 4, false},
      {"NaN step", quant_header(9, 0, std::nan("")), 4, false},
      {"int16 with flags 0", quant_header(5, 0, 1.0), 2, false},
      {"int16 with flags 1", quant_header(5, 1, 1.0), 2, false},
      {"float32 integer mode with step 1.5", quant_header(9, 2, 1.5), 4, false},
      {"smallest normal step", quant_header(9, 0, DBL_MIN), 4, true},
      {"largest step", quant_header(9, 0, DBL_MAX), 4, true},
      {"float32 integer mode with step 2", quant_header(9, 2, 2.0), 4, true},
      {"int16 integer mode", quant_header(5, 2, 1.0), 2, true},
  };
  mavo_test::expect_quant_header_cases(mavo_test::k_ctid_quant_linear, k_name, cases);
}

TEST(QuantLinearFrame, EmptyStreamDecodesEmpty) {
  mavo_test::expect_quant_empty_stream(mavo_test::k_ctid_quant_linear, 4,
                                       mavo_test::quant_header(9, 0, 0.5));
}

// Quantize, compress, decode: each sample comes back as step x index, within
// half a step of the original.
TEST(QuantLinearFrame, RoundTripsFloatSamples) {
  std::mt19937_64 rng(22);
  std::normal_distribution<double> dist(0.0, 50.0);
  std::vector<float> f(4000);
  std::vector<double> d64(4000);
  // The double is stored first and then narrowed, so both arrays hold the same samples at
  // different precision.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(d64[i] = dist(rng));
  const double step = 0.01;
  for (const TestStream& in : {TestStream::of(f), TestStream::of(d64)}) {
    const uint8_t type = in.width == 4 ? 9 : 10;
    const auto enc = [&](const TestStream& s) {
      return mavo_test::quant_linear_encode(s, type, 0, step);
    };
    const auto d = mavo_test::decompress_tolvi(
        mavo_test::tolvi_frame(mavo_test::k_ctid_quant_linear, 1, enc, in));
    ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
    // Runs the encoder a second time to get the indices behind the frame, which relies on it
    // giving the same result for the same input.
    const auto q = mavo_test::unpack_elements(enc(in).streams[0].bytes, in.width);
    ASSERT_EQ(d.out.count(), q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      // Unpacked elements are unsigned, so a float32 index has to pass through uint32_t and
      // int32_t to regain its sign: 0xFFFFFFFD becomes -3, not 4294967293.
      const double index = in.width == 4 ? double(int32_t(uint32_t(q[i]))) : double(int64_t(q[i]));
      const double sample = in.width == 4 ? double(f[i]) : d64[i];
      const double got = in.width == 4 ? double(d.out.as<float>()[i]) : d.out.as<double>()[i];
      const double want = in.width == 4 ? double(float(step * index)) : step * index;
      ASSERT_EQ(got, want) << i;
      // The slack covers float32 rounding: for magnitudes from 128 to 256 it is at most 2^-17,
      // about 7.6e-6.
      ASSERT_LE(std::fabs(got - sample), step / 2 + 1e-5) << i;
    }
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(QuantLinearFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_quant_linear, 1, k_name, 7), 0u);
}

}  // namespace
