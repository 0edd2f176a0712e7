#include "average/average.h"

#include <cstdlib>

#include "common/block16.hpp"
#include "common/row_predictor.hpp"
#include "common/width_dispatch.hpp"

namespace {

// floor((a + b) / 2) without overflow.
template <class T>
inline T average_of(T a, T b) {
  return static_cast<T>((a >> 1) + (b >> 1) + (a & b & 1));
}

template <class T>
void average_rows_plain(T* dst, const T* res, size_t row_len, size_t n) {
  for (size_t row = row_len; row < n; row += row_len) {
    T* p = dst + row;
    const T* up = p - row_len;
    const T* r = res + row;
    T w = static_cast<T>((up[0] >> 1) + r[0]);
    p[0] = w;
    for (size_t x = 1; x < row_len; ++x) {
      w = static_cast<T>(average_of<T>(w, up[x]) + r[x]);
      p[x] = w;
    }
  }
}

// half[x] = r + (N >> 1) and odd[x] = N & 1 for the whole row first, so that
// the left-to-right pass adds only the W terms.
template <class T>
void average_rows_scratch(T* dst, const T* res, size_t row_len, size_t n, T* half, T* odd) {
  constexpr size_t L = tolvi_block_lanes<T>;
  const tolvi_block one = tolvi_bset1<T>(T{1});
  for (size_t row = row_len; row < n; row += row_len) {
    T* p = dst + row;
    const T* up = p - row_len;
    const T* r = res + row;
    size_t x = 0;
    for (; x + L <= row_len; x += L) {
      const tolvi_block nv = tolvi_bload(up + x);
      tolvi_bstore(half + x, tolvi_badd<T>(tolvi_bload(r + x), tolvi_bshr1<T>(nv)));
      tolvi_bstore(odd + x, tolvi_band(nv, one));
    }
    for (; x < row_len; ++x) {
      half[x] = static_cast<T>(r[x] + (up[x] >> 1));
      odd[x] = static_cast<T>(up[x] & 1);
    }
    T w = half[0];
    p[0] = w;
    for (x = 1; x < row_len; ++x) {
      w = static_cast<T>((w >> 1) + half[x] + (w & odd[x]));
      p[x] = w;
    }
  }
}

// Bytes of the scratch, 0 when 2 * row_len * width does not fit a size_t.
size_t scratch_bytes(size_t row_len, size_t width) {
  if (width == 0 || row_len > SIZE_MAX / 2 / width) return 0;
  return 2 * row_len * width;
}

int average_rebuild(void* out, const void* in, size_t row_len, size_t n, size_t width,
                    void* scratch) {
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* dst = static_cast<T*>(out);
    const T* res = static_cast<const T*>(in);
    T w = res[0];
    dst[0] = w;
    for (size_t x = 1; x < row_len; ++x) {
      w = static_cast<T>((w >> 1) + res[x]);
      dst[x] = w;
    }
    if (scratch != nullptr) {
      T* half = static_cast<T*>(scratch);
      average_rows_scratch<T>(dst, res, row_len, n, half, half + row_len);
    } else {
      average_rows_plain<T>(dst, res, row_len, n);
    }
    return 0;
  });
}

}  // namespace

extern "C" int average_decode(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  if (!tolvi_rows_fit(row_len, n)) return 1;
  // Taken before the width check and released on every path; without it the
  // rows are rebuilt sample by sample, to the same values.
  const size_t bytes = scratch_bytes(row_len, width);
  void* scratch = bytes != 0 ? std::malloc(bytes) : nullptr;
  const int rc = average_rebuild(out, in, row_len, n, width, scratch);
  std::free(scratch);
  return rc;
}

extern "C" int average_decode_without_scratch(void* out, const void* in, size_t row_len, size_t n,
                                              size_t width) {
  if (!tolvi_rows_fit(row_len, n)) return 1;
  return average_rebuild(out, in, row_len, n, width, nullptr);
}
