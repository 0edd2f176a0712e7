#include "binoffset/binoffset.h"

#include "common/block_map.hpp"
#include "common/width_dispatch.hpp"

namespace {

template <class T>
int join(void* dst, const uint8_t* bins, const void* offs, uint64_t n, const uint64_t lower[256],
         const uint8_t offset_bits[256], uint32_t bin_count) {
  constexpr unsigned bits = 8 * sizeof(T);
  // Verdicts are OR-ed over the whole stream: no early exit in the loop.
  unsigned bad = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const uint8_t b = bins[j];
    const T o = tolvi_load<T>(offs, j);
    tolvi_store<T>(dst, j, static_cast<T>(o + lower[b]));
    const unsigned ob = offset_bits[b];
    // ob == bits admits every offset; the masked shift keeps the test defined.
    const bool too_wide = ob < bits && (static_cast<uint64_t>(o) >> (ob & 63u)) != 0;
    bad |= static_cast<unsigned>(b >= bin_count) | static_cast<unsigned>(too_wide);
  }
  return bad != 0 ? 1 : 0;
}

}  // namespace

int binoffset_join_table(void* dst, const uint8_t* bins, const void* offs, uint64_t n,
                         uint64_t width, const uint64_t lower[256], const uint8_t offset_bits[256],
                         uint32_t bin_count) {
  if (bin_count == 0 || bin_count > 256) return 1;
  for (uint32_t i = 0; i < bin_count; ++i) {
    if (offset_bits[i] > 8 * width) return 1;
  }
  return tolvi_dispatch_width(width, [&](auto tag) {
    return join<typename decltype(tag)::type>(dst, bins, offs, n, lower, offset_bits, bin_count);
  });
}
