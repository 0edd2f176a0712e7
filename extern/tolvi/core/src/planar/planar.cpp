/*
 * Rebuilds rows from planar residuals, each row needing the finished row above. Row 0 is a plain
 * running sum; in later rows the terms from above are formed a block at a time, and a prefix sum
 * then supplies the W chain.
 */
#include "planar/planar.h"

#include "common/block16.hpp"
#include "common/row_predictor.hpp"
#include "common/width_dispatch.hpp"

extern "C" int planar_decode(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  if (!tolvi_rows_fit(row_len, n)) return 1;
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* dst = static_cast<T*>(out);
    const T* res = static_cast<const T*>(in);
    tolvi_running_sum<T>(dst, res, row_len, T{0});
    // Column 0 has no W and no NW: N + r.
    tolvi_rows_below<T>(dst, res, row_len, n, [row_len](T* p, const T* up, const T* r, T w) {
      size_t x = 1;
      if constexpr (sizeof(T) <= 4) {
        // r + N - NW for a block of columns, then its running sum seeded with W.
        constexpr size_t L = tolvi_block_lanes<T>;
        tolvi_block carry = tolvi_bset1<T>(w);
        for (; x + L <= row_len; x += L) {
          // With W = 10, N row 5, 7, 8 and residuals 1, 0, t is 3, 1 and the samples are 13, 14.
          const tolvi_block t = tolvi_bsub<T>(
              tolvi_badd<T>(tolvi_bload(r + x), tolvi_bload(up + x)), tolvi_bload(up + x - 1));
          const tolvi_block s = tolvi_badd<T>(tolvi_bprefix<T>(t), carry);
          tolvi_bstore(p + x, s);
          carry = tolvi_blast<T>(s);
        }
        // If no block ran, x is still 1 and this reads p[0], which has to be stored before the
        // lambda is called.
        w = p[x - 1];
      }
      for (; x < row_len; ++x) {
        w = static_cast<T>(w + up[x] - up[x - 1] + r[x]);
        p[x] = w;
      }
    });
    return 0;
  });
}
