// The oracle of the read targets: a read in any layout holds the samples
// that the plain layout "n b y x" holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/read/layout.hpp"
#include "support/fuzz_input.hpp"

namespace mavo_fuzz {

// got was read with layout, plain with the canonical layout of the same
// extents; both hold n x b x y x x samples of bps bytes.
inline void expect_same_samples(const std::vector<uint8_t>& got, const mavo::LayoutPlan& layout,
                                const std::vector<uint8_t>& plain, int64_t n, int64_t b, int64_t y,
                                int64_t x, size_t bps) {
  const auto& s = layout.strides;
  int64_t at_plain = 0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < b; ++k) {
      for (int64_t r = 0; r < y; ++r) {
        for (int64_t c = 0; c < x; ++c, ++at_plain) {
          const int64_t at = i * s[0] + k * s[1] + r * s[2] + c * s[3];
          if (std::memcmp(&got[size_t(at) * bps], &plain[size_t(at_plain) * bps], bps) != 0) {
            fail("a layout read differs from the plain read");
          }
        }
      }
    }
  }
}

}  // namespace mavo_fuzz
