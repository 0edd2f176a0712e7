/*
 * Checks the dtype table and the lookups built on it: from a TIFF sample format and bit width to a
 * dtype code, and from a code to its byte size or GDAL type. Unknown input yields 0 in the cases
 * tried.
 */
#include "core/format/dtype.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace mavo {
namespace {

TEST(DtypeTable, RowsInCodeOrderWithUniqueFormatBits) {
  size_t n = 0;
  const mavo_dtype_info* rows = dtype_table(&n);
  ASSERT_EQ(n, 28u);
  EXPECT_EQ(dtype_table(nullptr), rows);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(rows[i].code, i + 1);
    // If two rows shared a format and width, the lookup could return just one of their codes and
    // the other row would fail here.
    EXPECT_EQ(sample_to_dtype(rows[i].sample_format, rows[i].bits), rows[i].code)
        << rows[i].name << " must be the only row with its format and bits";
  }
  EXPECT_STREQ(rows[27].name, "float4_e2m1");
  EXPECT_EQ(rows[27].code, 28);
}

struct SampleCase {
  uint8_t format, bits;
  int want;
};

TEST(DtypeTable, SampleToDtype) {
  const SampleCase cases[] = {
      {3, 8, 0}, {1, 1, 24},   {5, 32, 12}, {6, 32, 14},   {104, 6, 26},
      {1, 6, 0}, {6, 128, 16}, {1, 128, 0}, {102, 16, 19}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    // The casts print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(sample_to_dtype(c.format, c.bits), c.want) << int(c.format) << "/" << int(c.bits);
  }
}

TEST(DtypeTable, SizeAndGdalLookups) {
  // Types narrower than a byte (24, 26) have size 0, as do codes 0 and 29 beside the table's range
  // of 1 to 28.
  const std::pair<int, size_t> sizes[] = {{24, 0}, {26, 0}, {12, 4},  {16, 16},
                                          {0, 0},  {29, 0}, {257, 1}, {11, 8}};
  for (auto [code, want] : sizes) {
    EXPECT_EQ(dtype_size(static_cast<mavo_dtype>(code)), want) << code;
  }
  const std::pair<int, int> gdal[] = {{2, 14},  {9, 0},  {14, 0}, {19, 0},  {0, 0}, {29, 0},
                                      {257, 0}, {-1, 0}, {1, 1},  {16, 11}, {7, 12}};
  for (auto [code, want] : gdal) {
    EXPECT_EQ(dtype_to_gdal(static_cast<mavo_dtype>(code)), want) << code;
  }
}

}  // namespace
}  // namespace mavo
