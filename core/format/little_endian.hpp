// Unaligned little-endian integers of 1 to 8 bytes, whatever the host order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavo {

inline uint64_t load_le(const uint8_t* p, size_t bytes) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

inline uint16_t load_u16(const uint8_t* p) noexcept { return static_cast<uint16_t>(load_le(p, 2)); }

inline uint32_t load_u32(const uint8_t* p) noexcept { return static_cast<uint32_t>(load_le(p, 4)); }

// Writes the low `bytes` bytes of v and returns the address after them.
inline uint8_t* store_le(uint8_t* p, uint64_t v, size_t bytes) noexcept {
  for (size_t i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

}  // namespace mavo
