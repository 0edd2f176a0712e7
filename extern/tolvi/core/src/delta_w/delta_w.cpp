/*
 * Turns residuals into samples row by row. The sum restarts from zero at each row, so residuals 5,
 * 1, 2 give 5, 6, 8 whatever the row before held.
 */
#include "delta_w/delta_w.h"

#include "common/block16.hpp"
#include "common/row_predictor.hpp"
#include "common/width_dispatch.hpp"

extern "C" int delta_w_decode(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  if (!tolvi_rows_fit(row_len, n)) return 1;
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* dst = static_cast<T*>(out);
    const T* res = static_cast<const T*>(in);
    for (size_t row = 0; row < n; row += row_len) {
      tolvi_running_sum<T>(dst + row, res + row, row_len, T{0});
    }
    return 0;
  });
}
