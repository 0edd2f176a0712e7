// Geometry and codec header shared by the row predictors: n samples in rows
// of R, R taken from a little-endian u32 header.
#pragma once

#include <openzl/openzl.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "common/binding_support.hpp"

// R = 0 and R > n both fail, through unsigned wrap of R - 1.
inline bool tolvi_row_len_fits(size_t row_len, size_t n) { return row_len - 1 < n; }

// The first two kernel checks of every row predictor: 1 <= R <= n, R | n.
inline bool tolvi_rows_fit(size_t row_len, size_t n) {
  return tolvi_row_len_fits(row_len, n) && n % row_len == 0;
}

// Every row after the first, for predictors whose column 0 is N + r:
// sets p[0] and hands the row to rest(p, up, r, w) with w = p[0], the
// samples of the row, the row above and the residuals.
template <class T, class Rest>
inline void tolvi_rows_below(T* dst, const T* res, size_t row_len, size_t n, Rest&& rest) {
  for (size_t row = row_len; row < n; row += row_len) {
    T* p = dst + row;
    const T* up = p - row_len;
    const T* r = res + row;
    const T w = static_cast<T>(up[0] + r[0]);
    p[0] = w;
    rest(p, up, r, w);
  }
}

// The body of a row predictor's decode callback. A macro, so that OpenZL's
// null-check and forwarding errors name the callback itself.
#define TOLVI_ROW_PREDICTOR_BODY(dictx, ins, kernel)                                             \
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);                                                         \
  assert((ins) != nullptr && (ins)[0] != nullptr && ZL_Input_type((ins)[0]) == ZL_Type_numeric); \
  const ZL_Input* tolvi_in = (ins)[0];                                                           \
  const size_t tolvi_width = ZL_Input_eltWidth(tolvi_in);                                        \
  const size_t tolvi_n = ZL_Input_numElts(tolvi_in);                                             \
  const uint8_t* tolvi_header = tolvi_codec_header(dictx, 4);                                    \
  if (tolvi_header == nullptr) return tolvi_corruption();                                        \
  const size_t tolvi_row_len = static_cast<size_t>(tolvi_load_le(tolvi_header, 4));              \
  TOLVI_DECODE_INTO_OUT(dictx, tolvi_n, tolvi_width,                                             \
                        tolvi_n != 0 && (kernel)(ZL_Output_ptr(out), ZL_Input_ptr(tolvi_in),     \
                                                 tolvi_row_len, tolvi_n, tolvi_width) != 0)
