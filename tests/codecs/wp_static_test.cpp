/*
 * Checks the wp_static kernel, which rebuilds samples from residuals with a weighted, shifted sum
 * of neighbours in the rows above plus the left neighbour. A slow reference decoder defines the
 * expected result; the kernel is compared with it on randomised input and on a hand-worked table,
 * which also pins the reference itself. The remaining tests go through whole OpenZL frames and
 * look at how the codec header is read.
 */
#include "wp_static/wp_static.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/tolvi_encoders_predictors.hpp"

namespace {

using mavo_test::Predictor;
using mavo_test::PredictorParams;

// The weights apply to the samples above, above left, above right and two rows above. The left
// neighbour has no weight: it is added in full after the shift.
struct Weights {
  int16_t n, nw, ne, nn;
  unsigned shift;
};

// Width 8 is separate because shifting a 64-bit value by 64 is undefined. Width 2 gives 0xffff.
uint64_t mask_of(size_t width) {
  return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

// Sample by sample. Widths 1 to 4 in exact signed 64-bit arithmetic; width 8
// modulo 2^64, read as signed before the shift.
std::vector<uint64_t> reference(const std::vector<uint64_t>& r, size_t row_len, size_t width,
                                const Weights& k) {
  std::vector<uint64_t> p(r.size());
  // Half of 2^shift, so the later shift rounds to nearest; shift 0 has no half and would shift by
  // -1. With n = 3, a sample of 10 above and shift 2: (2 + 30) >> 2 = 8.
  const int64_t round = k.shift == 0 ? 0 : int64_t{1} << (k.shift - 1);
  for (size_t i = 0; i < r.size(); ++i) {
    const size_t y = i / row_len;
    const size_t x = i % row_len;
    const uint64_t w = x > 0 ? p[i - 1] : 0;
    uint64_t pred = 0;
    if (y > 0) {
      auto term = [&](int16_t weight, uint64_t v) -> uint64_t {
        // Multiplied as unsigned so that overflow wraps instead of being undefined. Narrower
        // widths stay below 2^47 in magnitude per product and cannot overflow.
        if (width == 8) return static_cast<uint64_t>(int64_t{weight}) * v;
        return static_cast<uint64_t>(int64_t{weight} * static_cast<int64_t>(v));
      };
      uint64_t sum = static_cast<uint64_t>(round) + term(k.n, p[i - row_len]);
      if (x > 0) sum += term(k.nw, p[i - row_len - 1]);
      // Neighbours outside the image count as zero; they are not replaced by the nearest sample.
      // The last column has no sample above right.
      if (x + 1 < row_len) sum += term(k.ne, p[i - row_len + 1]);
      if (y > 1) sum += term(k.nn, p[i - 2 * row_len]);
      // The shift acts on the signed value, so negative sums round down rather than turning into
      // huge positives.
      pred = static_cast<uint64_t>(static_cast<int64_t>(sum) >> k.shift);
    }
    p[i] = (w + pred + r[i]) & mask_of(width);
  }
  return p;
}

// Weight sets for the randomised comparison: planar-like, mixed, extremes
// beyond the 16-bit shift, the largest shift, all zero.
constexpr Weights k_weight_sets[] = {
    {1, -1, 0, 0, 0}, {3, -2, 1, -1, 2}, {-32768, 32767, -1, 12345, 17},
    {1, 1, 1, 1, 63}, {0, 0, 0, 0, 5},   {32767, 32767, 32767, 32767, 16},
};

// Binds one weight set at compile time, which gives a plain function without weight parameters,
// the shape that expect_kernel_matches_reference takes.
template <size_t I>
int kernel(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  const Weights& k = k_weight_sets[I];
  return wp_static_decode(out, in, row_len, n, width, k.n, k.nw, k.ne, k.nn, k.shift);
}

template <size_t I>
std::vector<uint64_t> reference_for(const std::vector<uint64_t>& r, size_t row_len, size_t width) {
  return reference(r, row_len, width, k_weight_sets[I]);
}

// The comma fold runs one comparison per index, in order, pairing each kernel with the reference
// for the same weights.
template <size_t... I>
void compare_all(std::index_sequence<I...>) {
  (mavo_test::expect_kernel_matches_reference(kernel<I>, reference_for<I>), ...);
}

TEST(WpStatic, MatchesSampleBySample) {
  compare_all(std::make_index_sequence<std::size(k_weight_sets)>{});
}

// rc is the kernel's return value, 0 for success. Rows that expect 1 leave samples empty.
struct Case {
  const char* name;
  Weights k;
  size_t width;
  size_t row_len;
  std::vector<uint64_t> residuals;
  int rc;
  std::vector<uint64_t> samples;
};

TEST(WpStatic, Cases) {
  const uint64_t top64 = uint64_t{1} << 63;
  // The planar row in full: 20, then 20 + 241 = 261, kept as 5. In row 1, 20 + 246 = 266 gives 10,
  // then 10 + (5 - 20) + 0 = -5 gives 251.
  const Case cases[] = {
      // S = 1 - 3 = -2, P = -1: t = r - 1.
      {"negative sums round down", {-1, 0, 0, 0, 1}, 1, 1, {3, 0}, 0, {3, 255}},
      {"samples are unsigned", {1, 0, 0, 0, 0}, 1, 1, {200, 0}, 0, {200, 200}},
      {"width 8 product wraps", {2, 0, 0, 0, 0}, 8, 1, {top64, 5}, 0, {top64, 5}},
      {"shift 63: running sums", {100, 100, 100, 100, 63}, 1, 2, {1, 2, 3, 4}, 0, {1, 3, 3, 7}},
      {"zero weights: running sums", {0, 0, 0, 0, 9}, 2, 2, {1, 2, 3, 4}, 0, {1, 3, 3, 7}},
      {"planar with shift 0", {1, -1, 0, 0, 0}, 1, 2, {20, 241, 246, 0}, 0, {20, 5, 10, 251}},
      {"R = 1: no NN in row 1", {0, 0, 0, 1, 0}, 2, 1, {5, 0, 0}, 0, {5, 0, 5}},
      {"R = 1: no NW, no NE", {0, 1, 1, 0, 0}, 1, 1, {5, 1}, 0, {5, 1}},
      {"R = 2: NE in column 0 only", {0, 0, 1, 0, 0}, 1, 2, {3, 4, 0, 0}, 0, {3, 7, 7, 7}},
      {"R = 2: NW in column 1 only", {0, 1, 0, 0, 0}, 1, 2, {3, 4, 0, 0}, 0, {3, 7, 0, 3}},
      {"R = 0", {0, 0, 0, 0, 0}, 1, 0, {1}, 1, {}},
      {"R = n + 1", {0, 0, 0, 0, 0}, 1, 2, {1}, 1, {}},
      {"shift 64", {0, 0, 0, 0, 64}, 1, 1, {1}, 1, {}},
      {"n = 10, R = 4", {0, 0, 0, 0, 0}, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}},
      {"width 3", {0, 0, 0, 0, 0}, 3, 1, {1}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.residuals.size();
    const auto in = mavo_test::pack_samples(c.residuals, c.width);
    // At least 16 bytes of a known filler, so a refused call has something to be checked against
    // even when its input is tiny.
    std::vector<uint8_t> out(std::max<size_t>(n * c.width, 16), 0xa5);
    EXPECT_EQ(wp_static_decode(out.data(), in.data(), c.row_len, n, c.width, c.k.n, c.k.nw, c.k.ne,
                               c.k.nn, c.k.shift),
              c.rc);
    if (c.rc == 0) {
      out.resize(n * c.width);
      EXPECT_EQ(mavo_test::unpack_samples(out, c.width), c.samples);
      EXPECT_EQ(reference(c.residuals, c.row_len, c.width, c.k), c.samples);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xa5)) << "written on failure";
    }
  }
}

PredictorParams params(uint8_t shift, std::array<int16_t, 4> weights) {
  PredictorParams p;
  p.shift = shift;
  p.weights = weights;
  return p;
}

TEST(WpStatic, Frames) {
  mavo_test::expect_frames_round_trip(Predictor::wp_static, params(2, {3, -2, 1, -1}));
  mavo_test::expect_frames_round_trip(Predictor::wp_static, params(20, {-32768, 32767, 7, -7}));
}

// The shift is refused before anything else, an empty stream included.
TEST(WpStatic, FrameWithShift64IsCorrupt) {
  for (size_t count : {size_t{0}, size_t{12}}) {
    PredictorParams p = params(3, {1, 0, 0, 0});
    p.row_len = 4;
    auto header = mavo_test::predictor_header(Predictor::wp_static, p);
    // Byte 4 is the shift, right after the four-byte row length. The header is built with a valid
    // shift first and patched, so the encoder never sees 64.
    header[4] = 64;
    p.header = header;
    const auto samples = mavo_test::random_bytes(count, 5);
    const auto dec = mavo_test::decompress_predicted(
        mavo_test::compress_predicted(Predictor::wp_static, samples.data(), 1, count, p));
    EXPECT_EQ(dec.code, ZL_ErrorCode_corruption) << count << " samples";
  }
}

// Header fields are little-endian at unaligned offsets.
TEST(WpStatic, HeaderFieldsAreLittleEndian) {
  // The encoder works with zero weights while the replaced header says -1, so a result of 255
  // instead of 0 shows that the decoder took its weights from the header. The weights start at the
  // odd offset 5.
  PredictorParams p = params(1, {0, 0, 0, 0});
  p.row_len = 1;
  // R = 1, shift 1, w0 = -1 (0xffff), others 0: the negative-sum case.
  p.header = std::vector<uint8_t>{1, 0, 0, 0, 1, 0xff, 0xff, 0, 0, 0, 0, 0, 0};
  // With the encoder's zero weights the residuals are the samples {3, 0}.
  const uint8_t samples[] = {3, 0};
  const auto dec = mavo_test::decompress_predicted(
      mavo_test::compress_predicted(Predictor::wp_static, samples, 1, 2, p));
  ASSERT_EQ(dec.code, ZL_ErrorCode_no_error) << dec.context;
  EXPECT_EQ(dec.bytes, (std::vector<uint8_t>{3, 255}));
}

}  // namespace
