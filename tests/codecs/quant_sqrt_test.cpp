/*
 * Tests the square-root dequantizer, which computes (step x q)^2 - offset from an unsigned index
 * that is first capped at a limit for the sample type. Flag 4 switches float32 to single-precision
 * arithmetic, while flag 2 copies or converts the index as a signed integer and ignores step,
 * offset and flag 4. Kernel tests compare exact bits, including caps and overflow. Frame tests
 * cover the longer header, which carries the offset after the step, and a round trip for both
 * float widths.
 */
#include "quant_sqrt/quant_sqrt.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>

#include "quant_cases.hpp"
#include "support/tolvi_encoders_joins.hpp"

namespace {

using mavo_test::TestStream;

constexpr const char* k_name = "tolvi.lossy.quant_sqrt";

using mavo_test::f32;
using mavo_test::f64;
using mavo_test::i64;

// The offset member makes quant_params_of pass it on instead of 0.
struct KernelCase {
  const char* what;
  uint8_t sample_type, flags;
  double step, offset;
  std::vector<uint64_t> in, out;
};

TEST(QuantSqrtKernel, TableOfCases) {
  // 0xFFFFFFFF is capped at 2^31 - 1, whose square rounds to 2^62 in float32, 0x5E800000. Step 0.1
  // shows the two precisions apart: squaring in double and in float differ in the last bit. For
  // float16, 255 squared is 65025, which rounds to 65024 or 0x7BF0, while 300 is capped at 257,
  // whose square 66049 clamps to 0x7BFF. The int16 row differs from the linear and log kernels,
  // which set negatives to zero under the same flags.
  const std::vector<KernelCase> cases = {
      {"float32 squares", 9, 0, 1.0, 0.0, {3, 0}, {f32(9.0f), f32(0.0f)}},
      {"float32 top bit is a large index, capped at 2^31 - 1",
       9,
       0,
       1.0,
       0.0,
       {0xFFFFFFFF},
       {0x5E800000}},
      {"float32 double precision", 9, 0, 0.1, 0.0, {1}, {0x3C23D70A}},
      {"float32 single precision", 9, 4, 0.1, 0.0, {1}, {0x3C23D70B}},
      {"float16 caps at qmax 257", 8, 0, 1.0, 0.0, {255, 300, 0xFFFF}, {0x7BF0, 0x7BFF, 0x7BFF}},
      {"float16 offset", 8, 0, 1.0, 10.0, {0}, {0xC900}},
      {"float16 offset with clamp", 8, 1, 1.0, 10.0, {0}, {0x0000}},
      {"float64 caps at 2^53",
       10,
       0,
       1.0,
       0.0,
       {~0ull, (1ull << 53) + 5},
       {f64(std::ldexp(1.0, 106)), f64(std::ldexp(1.0, 106))}},
      {"float64 huge step clamps to DBL_MAX", 10, 0, 1e200, 0.0, {3}, {f64(DBL_MAX)}},
      {"int16 keeps negatives despite clamp",
       5,
       3,
       1.0,
       0.0,
       {i64(-5) & 0xFFFF},
       {i64(-5) & 0xFFFF}},
      {"float32 integer mode ignores single precision",
       9,
       6,
       0.3,
       0.0,
       {i64(-7) & 0xFFFFFFFF},
       {f32(-7.0f)}},
      {"float32 integer mode clamp", 9, 7, 0.3, 0.0, {i64(-7) & 0xFFFFFFFF}, {f32(0.0f)}},
      {"float16 integer mode", 8, 2, 1.0, 0.0, {2049}, {0x6801}},
  };
  mavo_test::expect_quant_kernel_cases(quant_sqrt_decode, quant_sqrt_width, cases);
}

TEST(QuantSqrtKernel, RefusesBadParametersWritingNothing) {
  struct Case {
    const char* what;
    uint8_t sample_type, flags;
    double step, offset;
  };
  // The smallest step allowed is 2^-511, whose square is 2^-1022, the smallest normal double. A
  // negative offset is refused however small it is, even a subnormal one.
  const std::vector<Case> cases = {
      {"flags 8", 9, 8, 1.0, 0.0},
      {"single precision on float16", 8, 4, 1.0, 0.0},
      {"single precision on float64", 10, 4, 1.0, 0.0},
      {"step just below 2^-511", 9, 0, std::nextafter(std::ldexp(1.0, -511), 0.0), 0.0},
      {"negative offset", 9, 0, 1.0, -1e-310},
      {"infinite offset", 9, 0, 1.0, HUGE_VAL},
      {"NaN step", 9, 0, std::nan(""), 0.0},
      {"int16 without integer mode", 5, 1, 1.0, 0.0},
  };
  mavo_test::expect_quant_kernel_refusals(quant_sqrt_decode, cases);
}

// Single precision turns a huge step into infinity and the product into
// NaN or infinity; both must clamp, NaN to lo.
TEST(QuantSqrtKernel, SinglePrecisionOverflowClamps) {
  // Index 0 is the telling one: in double, 1e300 x 0 would be plain 0, but in single precision the
  // step has already become infinity. A clamp that let NaN through, or sent it to the upper limit,
  // would fail on this element.
  const uint32_t q[3] = {0, 1, 2};
  float out[3];
  const QuantParams p{4, 1e300, 0.0};
  ASSERT_EQ(quant_sqrt_decode(out, q, &p, 9, 3), 0);
  EXPECT_EQ(f32(out[0]), f32(-FLT_MAX));  // inf x 0 is NaN: lo
  EXPECT_EQ(f32(out[1]), f32(FLT_MAX));
  EXPECT_EQ(f32(out[2]), f32(FLT_MAX));
}

TEST(QuantSqrtFrame, ValidatesTheHeader) {
  using mavo_test::quant_header;
  // With the offset this header has 18 bytes, so removing or adding one gives the 17 and 19 tested
  // below.
  auto short_header = quant_header(9, 0, 1.0, 0.0);
  short_header.pop_back();
  auto long_header = quant_header(9, 0, 1.0, 0.0);
  long_header.push_back(0);
  const double min_step = std::ldexp(1.0, -511);
  // The 10-byte header is the form used by the linear and log codecs and must not be taken as one
  // with offset 0. Among the accepted rows, -0 counts as non-negative and 1e-310 shows that a
  // subnormal offset is fine where a subnormal step is not. Flag 4 goes with float32 alone; on the
  // other two float types it is refused.
  const std::vector<mavo_test::QuantHeaderCase> cases = {
      {"17 bytes", short_header, 4, false},
      {"19 bytes", long_header, 4, false},
      {"a 10-byte header", quant_header(9, 0, 1.0), 4, false},
      {"sample type 11", quant_header(11, 0, 1.0, 0.0), 4, false},
      {"float16 header on 4-byte elements", quant_header(8, 0, 1.0, 0.0), 4, false},
      {"flags 8", quant_header(9, 8, 1.0, 0.0), 4, false},
      {"infinite step", quant_header(9, 0, HUGE_VAL, 0.0), 4, false},
      {"step 0", quant_header(9, 0, 0.0, 0.0), 4, false},
      {"step just below 2^-511", quant_header(9, 0, std::nextafter(min_step, 0.0), 0.0), 4, false},
      {"offset -1e-310", quant_header(9, 0, 1.0, -1e-310), 4, false},
      {"offset NaN", quant_header(9, 0, 1.0, std::nan("")), 4, false},
      {"flags 4 on float16", quant_header(8, 4, 1.0, 0.0), 2, false},
      {"flags 4 on float64", quant_header(10, 4, 1.0, 0.0), 8, false},
      {"int16 with flags 1", quant_header(5, 1, 1.0, 0.0), 2, false},
      {"step 2^-511", quant_header(9, 0, min_step, 0.0), 4, true},
      {"offset -0", quant_header(9, 0, 1.0, -0.0), 4, true},
      {"offset 1e-310", quant_header(9, 0, 1.0, 1e-310), 4, true},
      {"flags 4 on float32", quant_header(9, 4, 1.0, 0.0), 4, true},
      {"int16 with flags 3", quant_header(5, 3, 1.0, 0.0), 2, true},
  };
  mavo_test::expect_quant_header_cases(mavo_test::k_ctid_quant_sqrt, k_name, cases);
}

TEST(QuantSqrtFrame, EmptyStreamDecodesEmpty) {
  // Width 8 pairs with sample type 10; the four-argument quant_header writes the offset too.
  mavo_test::expect_quant_empty_stream(mavo_test::k_ctid_quant_sqrt, 8,
                                       mavo_test::quant_header(10, 0, 1.0, 0.0));
}

// Samples come back as (step q)^2 - offset, each operation rounded on its
// own, and close to the originals.
TEST(QuantSqrtFrame, RoundTripsFloatSamples) {
  std::mt19937_64 rng(41);
  // The lower end matches the offset of 2 set below, so sample + offset stays at or above zero and
  // its square root exists.
  std::uniform_real_distribution<double> dist(-2.0, 5000.0);
  std::vector<float> f(3000);
  std::vector<double> d64(3000);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(d64[i] = dist(rng));
  const double step = 0.05, offset = 2.0;
  for (const TestStream& in : {TestStream::of(f), TestStream::of(d64)}) {
    const uint8_t type = in.width == 4 ? 9 : 10;
    const auto enc = [&](const TestStream& s) {
      // The index type follows the stream: 9 for 4-byte samples, 10 for 8-byte ones.
      return mavo_test::quant_sqrt_encode(s, type, 0, step, offset);
    };
    const auto d = mavo_test::decompress_tolvi(
        mavo_test::tolvi_frame(mavo_test::k_ctid_quant_sqrt, 1, enc, in));
    ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
    const auto q = mavo_test::unpack_elements(enc(in).streams[0].bytes, in.width);
    for (size_t i = 0; i < q.size(); ++i) {
      // Indices are unsigned for this codec, so q[i] is converted as it is, without the sign
      // recovery that the linear round trip needs.
      const double sq = step * static_cast<double>(q[i]);
      const double v = sq * sq - offset;
      const double sample = in.width == 4 ? double(f[i]) : d64[i];
      const double got = in.width == 4 ? double(d.out.as<float>()[i]) : d.out.as<double>()[i];
      // The model works in double and narrows once at the end, as flags 0 asks for, and the
      // decoded sample must equal it exactly.
      ASSERT_EQ(got, in.width == 4 ? double(float(v)) : v) << i;
      // Half a step in the square root.
      const double bound = step * std::sqrt(sample + offset) + step * step;
      // With r the root of sample + offset, an error of step / 2 in r changes the square by at
      // most step x r + step^2 / 4; the full step^2 leaves some slack for rounding. For a sample
      // of 2498, r is 50 and the bound is 2.5025, so the permitted error grows with the sample.
      ASSERT_LE(std::fabs(got - sample), bound) << i;
    }
  }
}

// Untrusted headers and streams of every shape: refused or decoded, never a
// crash or an out-of-bounds access.
TEST(QuantSqrtFrame, RandomNodesDecodeOrFailCleanly) {
  EXPECT_GT(mavo_test::decode_random_nodes(mavo_test::k_ctid_quant_sqrt, 1, k_name, 9), 0u);
}

}  // namespace
