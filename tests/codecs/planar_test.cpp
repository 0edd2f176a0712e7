/*
 * Checks the planar decoder against hand-worked rows and refusals, against a plain
 * sample-by-sample model, and through whole compressed frames.
 */
#include "planar/planar.h"

#include <gtest/gtest.h>

#include "support/tolvi_encoders_predictors.hpp"

namespace {

// Sample by sample: P = W + N - NW, wrapping.
std::vector<uint64_t> reference(const std::vector<uint64_t>& r, size_t row_len, size_t width) {
  // The 64-bit sum may drop below zero and wrap, which does no harm: its low bits equal those of a
  // sum done at the sample width, so -5 ends in the byte 251.
  return mavo_test::predict_rows(
      r, row_len, width,
      [](uint64_t w, uint64_t n, uint64_t nw) -> uint64_t { return w + n - nw; });
}

TEST(Planar, Cases) {
  // In "width 8" the last sample has W = 4, N = 3 and NW = 1, so P = 6 and 6 + 4 = 10.
  mavo_test::expect_row_cases(
      planar_decode, {
                         // W = 10, N = 5, NW = 20: P = -5, wrapped to 251.
                         {"prediction wraps", 1, 2, {20, 241, 246, 0}, 0, {20, 5, 10, 251}},
                         {"one row: running sum", 2, 3, {1, 2, 0xffff}, 0, {1, 3, 2}},
                         {"one column: running sum", 4, 1, {7, 1, 0xffffffff}, 0, {7, 8, 7}},
                         {"width 8", 8, 2, {1, 2, 3, 4}, 0, {1, 3, 4, 10}},
                         {"R = 0", 1, 0, {1}, 1, {}},
                         {"R = n + 1", 1, 2, {1}, 1, {}},
                         {"n = 10, R = 4", 4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}},
                         {"width 5", 5, 1, {1}, 1, {}},
                     });
}

TEST(Planar, BlocksMatchSampleBySample) {
  mavo_test::expect_kernel_matches_reference(planar_decode, reference);
}

TEST(Planar, Frames) { mavo_test::expect_frames_round_trip(mavo_test::Predictor::planar, {}); }

}  // namespace
