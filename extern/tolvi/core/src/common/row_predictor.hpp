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

// The node's codec header when it has exactly `size` bytes, else null.
inline const uint8_t* tolvi_codec_header(const ZL_Decoder* dictx, size_t size) {
  const ZL_RBuffer h = ZL_Decoder_getCodecHeader(dictx);
  if (h.size != size || h.start == nullptr) return nullptr;
  return static_cast<const uint8_t*>(h.start);
}

// The body of a row predictor's decode callback. A macro, so that OpenZL's
// null-check and forwarding errors name the callback itself.
#define TOLVI_ROW_PREDICTOR_BODY(dictx, ins, kernel)                                               \
  ZL_RESULT_DECLARE_SCOPE_REPORT(dictx);                                                           \
  assert((ins) != nullptr && (ins)[0] != nullptr && ZL_Input_type((ins)[0]) == ZL_Type_numeric);   \
  const ZL_Input* tolvi_in = (ins)[0];                                                             \
  const size_t tolvi_width = ZL_Input_eltWidth(tolvi_in);                                          \
  const size_t tolvi_n = ZL_Input_numElts(tolvi_in);                                               \
  const uint8_t* tolvi_header = tolvi_codec_header(dictx, 4);                                      \
  if (tolvi_header == nullptr) return tolvi_corruption();                                          \
  const size_t tolvi_row_len = static_cast<size_t>(tolvi_load_le(tolvi_header, 4));                \
  ZL_Output* out = ZL_Decoder_create1OutStream(dictx, tolvi_n, tolvi_width);                       \
  ZL_ERR_IF_NULL(out, allocation);                                                                 \
  if (tolvi_n != 0 && (kernel)(ZL_Output_ptr(out), ZL_Input_ptr(tolvi_in), tolvi_row_len, tolvi_n, \
                               tolvi_width) != 0) {                                                \
    return tolvi_corruption();                                                                     \
  }                                                                                                \
  ZL_ERR_IF_ERR(ZL_Output_commit(out, tolvi_n));                                                   \
  return ZL_returnSuccess()
