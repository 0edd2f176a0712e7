// Element types: the constant table and its lookups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.hpp"

namespace mavo {

MAVO_API const mavo_dtype_info* dtype_table(size_t* count);
MAVO_API mavo_dtype sample_to_dtype(uint8_t sample_format, uint8_t bits);
MAVO_API size_t dtype_size(mavo_dtype dtype);
MAVO_API int dtype_to_gdal(mavo_dtype dtype);

}  // namespace mavo
