// Helpers shared by the decode callbacks: bare corruption reports,
// byte-exact little-endian header fields, the checks and the output step
// that several callbacks make alike.
#pragma once

#include <openzl/openzl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every rejection of a callback: OpenZL corruption, code 12, no message.
inline ZL_Report tolvi_corruption() { return ZL_returnError(ZL_ErrorCode_corruption); }

// Little-endian unsigned field of `width` bytes at p (unaligned).
inline uint64_t tolvi_load_le(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

inline double tolvi_load_f64(const uint8_t* p) {
  const uint64_t bits = tolvi_load_le(p, 8);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline float tolvi_load_f32(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(tolvi_load_le(p, 4));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The node's codec header when it has exactly `size` bytes, else null.
inline const uint8_t* tolvi_codec_header(const ZL_Decoder* dictx, size_t size) {
  const ZL_RBuffer h = ZL_Decoder_getCodecHeader(dictx);
  if (h.size != size || h.start == nullptr) return nullptr;
  return static_cast<const uint8_t*>(h.start);
}

inline bool tolvi_integer_width(size_t width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

inline bool tolvi_float_width(size_t width) { return width == 4 || width == 8; }

// Shape checks of a join whose two inputs share width and count, in this
// order: equal widths, a width that `allowed` accepts, equal counts. Returns
// the width, or 0 when a check fails.
inline size_t tolvi_paired_width(const ZL_Input* a, const ZL_Input* b, bool (*allowed)(size_t)) {
  const size_t width = ZL_Input_eltWidth(a);
  if (ZL_Input_eltWidth(b) != width || !allowed(width)) return 0;
  if (ZL_Input_numElts(b) != ZL_Input_numElts(a)) return 0;
  return width;
}

// The last steps of a callback: create `out` with n elements of `width`,
// run `kernel_call` (an expression over ZL_Output_ptr(out), non-zero when it
// refuses the data), commit n. A macro, so that OpenZL's null-check and
// forwarding errors name the callback itself.
#define TOLVI_DECODE_INTO_OUT(dictx, n, width, kernel_call)      \
  ZL_Output* out = ZL_Decoder_create1OutStream(dictx, n, width); \
  ZL_ERR_IF_NULL(out, allocation);                               \
  if ((kernel_call) != 0) return tolvi_corruption();             \
  ZL_ERR_IF_ERR(ZL_Output_commit(out, n));                       \
  return ZL_returnSuccess()
