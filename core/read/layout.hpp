// Layout patterns: the axis order of a read's destination array.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mavo {

// Axis positions in LayoutPlan::strides.
inline constexpr int k_axis_n = 0;
inline constexpr int k_axis_b = 1;
inline constexpr int k_axis_y = 2;
inline constexpr int k_axis_x = 3;

struct LayoutPlan {
  // One extent per pattern group, in pattern order (1 to 4 entries).
  std::vector<int64_t> shape;
  // Element stride of n, b, y, x; 0 for an axis the pattern leaves out.
  std::array<int64_t, 4> strides{};
  // The flattened order is n b y x (or b y x without n).
  bool canonical_order = false;
};

// Checks a pattern such as "b y x" or "y x b" against the extents of a read
// and compiles it. Only std::bad_alloc escapes.
MAVO_API Result<LayoutPlan> compile_layout(std::string_view pattern, int64_t n, int64_t b,
                                           int64_t y, int64_t x);

}  // namespace mavo
