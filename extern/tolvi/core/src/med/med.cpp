#include "med/med.h"

#include "common/block16.hpp"
#include "common/row_predictor.hpp"
#include "common/width_dispatch.hpp"

namespace {

// Median edge detector over unsigned values, written as selects: on noisy
// rasters its branches would be unpredictable.
template <class T>
inline T med_predict(T a, T b, T c) {
  const T lo = a < b ? a : b;
  const T hi = a < b ? b : a;
  const T grad = static_cast<T>(a + b - c);
  const T above = c >= hi ? lo : grad;
  return c <= lo ? hi : above;  // lo == hi when both tests hold
}

}  // namespace

extern "C" int med_decode(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  if (!tolvi_rows_fit(row_len, n)) return 1;
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* dst = static_cast<T*>(out);
    const T* res = static_cast<const T*>(in);
    // Row 0: P = W.
    tolvi_running_sum<T>(dst, res, row_len, T{0});
    // Column 0: P = N.
    tolvi_rows_below<T>(dst, res, row_len, n, [row_len](T* p, const T* up, const T* r, T w) {
      for (size_t x = 1; x < row_len; ++x) {
        w = static_cast<T>(med_predict<T>(w, up[x], up[x - 1]) + r[x]);
        p[x] = w;
      }
    });
    return 0;
  });
}
