/*
 * Overwrites the elements whose mask byte is zero with one fixed value, picking the element type
 * from the width at run time.
 */
#include "nodata/nodata.h"

#include "common/block_map.hpp"
#include "common/width_dispatch.hpp"

namespace {

template <class T>
void restore(void* dst, const void* vals, const uint8_t* mask, uint64_t n, uint64_t nodata) {
  const T fill = static_cast<T>(nodata);
  // Select by mask arithmetic, not a branch, so the blocks vectorize.
  tolvi_map2<T, T, uint8_t>(dst, vals, mask, n, [fill](T v, uint8_t m) {
    // T{0} - 1 wraps to all ones, so a mask byte of 5 at width 1 gives keep 0xFF and leaves v.
    const T keep = static_cast<T>(T{0} - static_cast<T>(m != 0));
    return static_cast<T>((v & keep) | (fill & static_cast<T>(~keep)));
  });
}

}  // namespace

void nodata_restore(void* dst, const void* vals, const uint8_t* mask, uint64_t n, uint64_t width,
                    uint64_t nodata) {
  tolvi_dispatch_width(width, [&](auto tag) {
    restore<typename decltype(tag)::type>(dst, vals, mask, n, nodata);
    return 0;
  });
}
