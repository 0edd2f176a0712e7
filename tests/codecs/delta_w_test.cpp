#include "delta_w/delta_w.h"

#include <gtest/gtest.h>

#include "support/tolvi_encoders_predictors.hpp"

namespace {

using mavo_test::RowCase;

// Sample by sample: P = W.
std::vector<uint64_t> reference(const std::vector<uint64_t>& r, size_t row_len, size_t width) {
  return mavo_test::predict_rows(r, row_len, width,
                                 [](uint64_t w, uint64_t, uint64_t) -> uint64_t { return w; });
}

TEST(DeltaW, Cases) {
  const uint64_t max64 = ~uint64_t{0};
  mavo_test::expect_row_cases(
      delta_w_decode,
      {
          {"wraps at the width", 1, 2, {200, 100}, 0, {200, 44}},
          {"one row: running sum", 2, 4, {1, 2, 3, 0xffff}, 0, {1, 3, 6, 5}},
          {"one column: residuals", 4, 1, {5, 0xffffffff, 7}, 0, {5, 0xffffffff, 7}},
          {"each row starts from 0", 1, 2, {1, 2, 3, 4}, 0, {1, 3, 3, 7}},
          {"width 8 wraps", 8, 2, {max64, 2}, 0, {max64, 1}},
          {"R = 0", 1, 0, {1, 2}, 1, {}},
          {"R = n + 1", 1, 3, {1, 2}, 1, {}},
          {"n = 10, R = 4", 2, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}},
          {"width 3", 3, 1, {1}, 1, {}},
          {"width 0", 0, 1, {1}, 1, {}},
          {"width 16", 16, 1, {1}, 1, {}},
      });
}

TEST(DeltaW, BlocksMatchSampleBySample) {
  mavo_test::expect_kernel_matches_reference(delta_w_decode, reference);
}

TEST(DeltaW, Frames) { mavo_test::expect_frames_round_trip(mavo_test::Predictor::delta_w, {}); }

}  // namespace
