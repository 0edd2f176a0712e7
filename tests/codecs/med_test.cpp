#include "med/med.h"

#include <gtest/gtest.h>

#include "support/tolvi_encoders_predictors.hpp"

namespace {

// Sample by sample: the median edge detector of W, N and NW, unsigned.
uint64_t med(uint64_t a, uint64_t b, uint64_t c) {
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return a + b - c;
}

std::vector<uint64_t> reference(const std::vector<uint64_t>& r, size_t row_len, size_t width) {
  return mavo_test::predict_rows(r, row_len, width, med);
}

TEST(Med, Cases) {
  mavo_test::expect_row_cases(
      med_decode, {
                      // W = 200, N = 10, NW = 250: 250 >= max, so P = 10 (216 if signed).
                      {"compares unsigned", 1, 2, {250, 16, 206, 0}, 0, {250, 10, 200, 10}},
                      // W = 5, N = 10, NW = 7 lies between: P = 5 + 10 - 7.
                      {"gradient between", 2, 2, {7, 3, 65534, 0}, 0, {7, 10, 5, 8}},
                      // NW below both: P = max(W, N).
                      {"edge below", 4, 2, {1, 8, 5, 0}, 0, {1, 9, 6, 9}},
                      {"all equal", 1, 2, {4, 0, 0, 0}, 0, {4, 4, 4, 4}},
                      {"one row: running sum", 1, 3, {200, 100, 1}, 0, {200, 44, 45}},
                      {"one column: running sum", 8, 1, {3, ~uint64_t{0}}, 0, {3, 2}},
                      {"R = 0", 2, 0, {1}, 1, {}},
                      {"R = n + 1", 2, 2, {1}, 1, {}},
                      {"n = 10, R = 4", 8, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}},
                      {"width 0", 0, 1, {1}, 1, {}},
                  });
}

TEST(Med, MatchesSampleBySample) {
  mavo_test::expect_kernel_matches_reference(med_decode, reference);
}

TEST(Med, Frames) { mavo_test::expect_frames_round_trip(mavo_test::Predictor::med, {}); }

}  // namespace
