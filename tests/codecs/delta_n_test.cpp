#include "delta_n/delta_n.h"

#include <gtest/gtest.h>

#include "support/tolvi_encoders_predictors.hpp"

namespace {

// Sample by sample: P = N.
std::vector<uint64_t> reference(const std::vector<uint64_t>& r, size_t row_len, size_t width) {
  return mavo_test::predict_rows(r, row_len, width,
                                 [](uint64_t, uint64_t n, uint64_t) -> uint64_t { return n; });
}

TEST(DeltaN, Cases) {
  const uint64_t max64 = ~uint64_t{0};
  mavo_test::expect_row_cases(
      delta_n_decode, {
                          {"one row: residuals", 1, 4, {200, 100, 0, 255}, 0, {200, 100, 0, 255}},
                          {"one column: running sum", 2, 1, {1, 0xffff, 3}, 0, {1, 0, 3}},
                          {"wraps at the width", 2, 2, {0xffff, 1, 2, 3}, 0, {0xffff, 1, 1, 4}},
                          {"width 8 wraps", 8, 1, {max64, 3}, 0, {max64, 2}},
                          {"R = 0", 4, 0, {1, 2}, 1, {}},
                          {"R = n + 1", 4, 3, {1, 2}, 1, {}},
                          {"n = 10, R = 4", 1, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}},
                          {"width 3", 3, 2, {1, 2}, 1, {}},
                          {"width 16", 16, 1, {1}, 1, {}},
                      });
}

TEST(DeltaN, BlocksMatchSampleBySample) {
  mavo_test::expect_kernel_matches_reference(delta_n_decode, reference);
}

TEST(DeltaN, Frames) { mavo_test::expect_frames_round_trip(mavo_test::Predictor::delta_n, {}); }

}  // namespace
