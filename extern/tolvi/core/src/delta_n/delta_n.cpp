/*
 * Rebuilds rows from top to bottom by adding residuals to the finished row above. That order
 * matters, because every row after the first reads output written just before it.
 */
#include "delta_n/delta_n.h"

#include "common/block16.hpp"
#include "common/row_predictor.hpp"
#include "common/width_dispatch.hpp"

extern "C" int delta_n_decode(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  if (!tolvi_rows_fit(row_len, n)) return 1;
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    constexpr size_t L = tolvi_block_lanes<T>;
    T* dst = static_cast<T*>(out);
    const T* res = static_cast<const T*>(in);
    for (size_t x = 0; x < row_len; ++x) dst[x] = res[x];
    // Every later row: the row above plus the residuals, a block at a time.
    for (size_t row = row_len; row < n; row += row_len) {
      T* p = dst + row;
      const T* up = p - row_len;
      const T* r = res + row;
      size_t x = 0;
      // Full blocks only, so no store runs past the row's end.
      for (; x + L <= row_len; x += L) {
        tolvi_bstore(p + x, tolvi_badd<T>(tolvi_bload(up + x), tolvi_bload(r + x)));
      }
      // The cast wraps the sum to the element width: 250 + 10 gives 4 for bytes.
      for (; x < row_len; ++x) p[x] = static_cast<T>(up[x] + r[x]);
    }
    return 0;
  });
}
