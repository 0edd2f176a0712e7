// A write description of square tiles without georeferencing, for
// mavo::WriteDesc and the C record mavo_write_desc alike.
#pragma once

#include <cstdint>

#include "core/capi/mavo.h"

namespace mavo_test {

template <class Desc>
Desc square_desc(uint32_t width, uint32_t height, uint16_t tile, uint16_t bands,
                 int32_t dtype = MAVO_DTYPE_UINT16) {
  Desc d{};
  d.width = width;
  d.height = height;
  d.tile_size = tile;
  d.samples_per_pixel = bands;
  d.dtype = dtype;
  return d;
}

}  // namespace mavo_test
