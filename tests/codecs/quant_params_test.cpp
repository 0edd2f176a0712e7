/*
 * Tests what the dequantizers share: float_to_half, which rounds ties away from zero, and the
 * element width of each sample type. The conversion is checked on chosen edge values, on NaNs, and
 * by a sweep against a slower model in double arithmetic.
 */
#include "common/quant_params.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "quant_linear/quant_linear.h"
#include "quant_log/quant_log.h"
#include "quant_sqrt/quant_sqrt.h"

namespace {

TEST(FloatToHalf, TableOfCases) {
  struct Case {
    float f;
    uint16_t half;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {2049.0f, 0x6801},  // a tie: away from zero, not to even
      {2051.0f, 0x6802},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds up into infinity
      {65536.0f, 0x7C00},
      {-1e30f, 0xFC00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0001},  // half the smallest subnormal: away from zero
      {std::ldexp(1.0f, -26), 0x0000},
      {-std::ldexp(1.0f, -26), 0x8000},
      {std::ldexp(1.5f, -24), 0x0002},
      {std::ldexp(1023.5f, -24), 0x0400},  // the rounding carries into the first normal
      {std::numeric_limits<float>::denorm_min(), 0x0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_half(c.f), c.half) << c.f;
  }
}

TEST(FloatToHalf, NanBecomesTheQuietNanWithItsSign) {
  // The payload is dropped: both inputs end as the quiet NaN, and the sign bit alone survives.
  EXPECT_EQ(float_to_half(std::bit_cast<float>(0x7F800001u)), 0x7E00);
  EXPECT_EQ(float_to_half(std::bit_cast<float>(0xFFC00123u)), 0xFE00);
}

// Nearest float16 with ties away from zero, computed with exact double
// arithmetic, for a sweep over all float32 magnitudes below 2^17.
uint16_t reference_half(float f) {
  const double a = std::fabs(static_cast<double>(f));
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const int e = a == 0.0 ? -100 : std::ilogb(a);
  // Below 2^-14 the spacing stays at 2^-24, as subnormal halves require.
  const double ulp = std::ldexp(1.0, std::max(e, -14) - 10);
  const double q = std::floor(a / ulp + 0.5);
  const double v = q * ulp;
  if (v >= 65520.0) return sign | 0x7C00;
  // In the subnormal range the count of 2^-24 units is itself the bit pattern.
  if (v < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(q);
  // The exponent is taken again after rounding, which may have carried into the next power of two.
  // For 2049, ulp is 2, q is 1025 and v is 2050, so ve = 11, mant = 1 and the result is 0x6801.
  const int ve = std::ilogb(v);
  const auto mant = static_cast<uint16_t>(v / std::ldexp(1.0, ve - 10) - 1024);
  return sign | static_cast<uint16_t>(((ve + 15) << 10) | mant);
}

TEST(FloatToHalf, MatchesNearestTiesAwayOverAFloatSweep) {
  // 0x48000000 is 2^17, so the sweep passes the overflow point at 65520; the odd stride varies the
  // low bits.
  for (uint32_t bits = 0; bits < 0x48000000u; bits += 97) {
    for (uint32_t s : {0u, 0x80000000u}) {
      const float f = std::bit_cast<float>(bits | s);
      ASSERT_EQ(float_to_half(f), reference_half(f)) << std::hex << (bits | s);
    }
  }
}

TEST(QuantWidths, EverySampleTypeAndNoneBeyond) {
  // Indexed by sample type; a width of 0 marks an unknown type.
  const size_t want[11] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8};
  for (uint8_t t = 0; t <= 10; ++t) {
    EXPECT_EQ(quant_linear_width(t), want[t]);
    EXPECT_EQ(quant_log_width(t), want[t]);
    EXPECT_EQ(quant_sqrt_width(t), want[t]);
  }
  EXPECT_EQ(quant_linear_width(11), 0u);
  EXPECT_EQ(quant_log_width(255), 0u);
  EXPECT_EQ(quant_sqrt_width(11), 0u);
}

}  // namespace
