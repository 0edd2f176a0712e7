/*
 * Answers questions about element types from two constant arrays in code order, where code c sits
 * at index c - 1. Lookups by code index directly after a range test; the lookup by sample format
 * and bit width scans the rows. Unknown input gives 0 or MAVO_DTYPE_NONE.
 */
#include "core/format/dtype.hpp"

#include <array>

namespace mavo {
namespace {

constexpr size_t k_dtype_count = 28;

// Rows must follow the mavo_dtype codes without gaps, because dtype_size indexes by code. Each
// pair of sample format and bits occurs once, so the first match of a scan is the only one.
constexpr std::array<mavo_dtype_info, k_dtype_count> k_dtype_table{{
    {1, 1, 8, 1, 8, "uint8"},
    {2, 2, 8, 0, 8, "int8"},
    {3, 1, 16, 1, 16, "uint16"},
    {4, 2, 16, 0, 16, "int16"},
    {5, 1, 32, 1, 32, "uint32"},
    {6, 2, 32, 0, 32, "int32"},
    {7, 1, 64, 1, 64, "uint64"},
    {8, 2, 64, 0, 64, "int64"},
    {9, 3, 16, 2, 16, "float16"},
    {10, 3, 32, 2, 32, "float32"},
    {11, 3, 64, 2, 64, "float64"},
    {12, 5, 32, 255, 0, "cint16"},
    {13, 5, 64, 255, 0, "cint32"},
    {14, 6, 32, 5, 32, "cfloat16"},
    {15, 6, 64, 5, 64, "cfloat32"},
    {16, 6, 128, 5, 128, "cfloat64"},
    {17, 100, 8, 10, 8, "float8_e4m3fn"},
    {18, 101, 8, 12, 8, "float8_e5m2"},
    {19, 102, 16, 4, 16, "bfloat16"},
    {20, 1, 4, 1, 4, "uint4"},
    {21, 2, 4, 0, 4, "int4"},
    {22, 1, 2, 1, 2, "uint2"},
    {23, 2, 2, 0, 2, "int2"},
    {24, 1, 1, 1, 1, "binary"},
    {25, 103, 8, 14, 8, "float8_e8m0"},
    {26, 104, 6, 15, 6, "float6_e2m3"},
    {27, 105, 6, 16, 6, "float6_e3m2"},
    {28, 106, 4, 17, 4, "float4_e2m1"},
}};

// GDALDataType numbers, in code order; 0 where GDAL has no such type.
constexpr std::array<int, k_dtype_count> k_dtype_gdal{
    1, 14, 2, 3, 4, 5, 12, 13, 0, 6, 7, 8, 9, 0, 10, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

}  // namespace

const mavo_dtype_info* dtype_table(size_t* count) {
  if (count != nullptr) *count = k_dtype_count;
  return k_dtype_table.data();
}

mavo_dtype sample_to_dtype(uint8_t sample_format, uint8_t bits) {
  for (const auto& row : k_dtype_table) {
    if (row.sample_format == sample_format && row.bits == bits) {
      return static_cast<mavo_dtype>(row.code);
    }
  }
  return MAVO_DTYPE_NONE;
}

size_t dtype_size(mavo_dtype dtype) {
  const unsigned code = static_cast<unsigned>(dtype) & 0xffu;
  if (code == 0 || code > k_dtype_count) return 0;
  // Whole bytes only: cfloat64 gives 128 / 8 = 16, while types narrower than a byte give 0, unlike
  // Header::bytes_per_sample, which is 1 for them.
  return k_dtype_table[code - 1].bits / 8u;
}

int dtype_to_gdal(mavo_dtype dtype) {
  const int code = static_cast<int>(dtype);
  if (code < 1 || code > static_cast<int>(k_dtype_count)) return 0;
  // A valid code can give 0 too, as float16 does (code 9, index 8).
  return k_dtype_gdal[static_cast<size_t>(code - 1)];
}

}  // namespace mavo
