// Helpers shared by the decode callbacks: bare corruption reports,
// byte-exact little-endian header fields, typed stream pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <openzl/openzl.h>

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
