#include "average/average.h"

#include <gtest/gtest.h>

#include "support/tolvi_encoders_predictors.hpp"

namespace {

// Sample by sample: P = floor((W + N) / 2).
std::vector<uint64_t> reference(const std::vector<uint64_t>& r, size_t row_len, size_t width) {
  return mavo_test::predict_rows(r, row_len, width,
                                 [](uint64_t w, uint64_t n, uint64_t) -> uint64_t {
                                   return (w >> 1) + (n >> 1) + (w & n & 1);
                                 });
}

const uint64_t k_max64 = ~uint64_t{0};
const uint64_t k_top64 = uint64_t{1} << 63;

const std::vector<mavo_test::RowCase> k_cases = {
    // W = 0xffff, N = 1: P = 0x8000.
    {"halves unsigned", 2, 2, {0, 1, 0xffff, 0}, 0, {0, 1, 0xffff, 0x8000}},
    // W = N = 2^64 - 1: P = 2^64 - 1, no overflow.
    {"width 8 without overflow",
     8,
     2,
     {k_max64, k_top64, k_top64, 0},
     0,
     {k_max64, k_max64, k_max64, k_max64}},
    {"one row: halve the left", 1, 3, {200, 100, 7}, 0, {200, 200, 107}},
    {"one column: halve the above", 4, 1, {9, 1, 0}, 0, {9, 5, 2}},
    {"R = 0", 1, 0, {1}, 1, {}},
    {"R = n + 1", 1, 2, {1}, 1, {}},
    {"n = 10, R = 4", 2, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}},
    {"width 3", 3, 1, {1}, 1, {}},
};

TEST(Average, Cases) {
  mavo_test::expect_row_cases(average_decode, k_cases);
  mavo_test::expect_row_cases(average_decode_without_scratch, k_cases);
}

// The scratch form and the plain form (used when the scratch cannot be had)
// both give the sample-by-sample values.
TEST(Average, ScratchAndPlainMatchSampleBySample) {
  mavo_test::expect_kernel_matches_reference(average_decode, reference);
  mavo_test::expect_kernel_matches_reference(average_decode_without_scratch, reference);
}

TEST(Average, Frames) { mavo_test::expect_frames_round_trip(mavo_test::Predictor::average, {}); }

}  // namespace
