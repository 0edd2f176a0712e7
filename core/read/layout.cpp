/*
 * Parses the pattern in one pass into groups of axes, a bare letter forming a group of one, then
 * flattens the groups into a single order, slowest axis first. The strides come from that flat
 * order and the shape from the groups, so parentheses merge dimensions but leave the memory order
 * alone. A malformed pattern or a size beyond int64 comes back as error text.
 */
#include "core/read/layout.hpp"

#include <limits>
#include <string>

namespace mavo {
namespace {

int axis_of(char c) {
  switch (c) {
    case 'n':
      return k_axis_n;
    case 'b':
      return k_axis_b;
    case 'y':
      return k_axis_y;
    case 'x':
      return k_axis_x;
    default:
      return -1;
  }
}

// At most four axes in total, so groups and the flattened order fit in
// small fixed arrays.
struct Group {
  std::array<int, 4> axes{};
  int count = 0;
};

}  // namespace

Result<LayoutPlan> compile_layout(std::string_view pattern, int64_t n, int64_t b, int64_t y,
                                  int64_t x) {
  if (n < 1 || b < 1 || y < 1 || x < 1) {
    return std::unexpected("extents n, b, y, x must be positive");
  }
  const std::array<int64_t, 4> extents{n, b, y, x};

  std::array<Group, 4> groups{};
  int group_count = 0;
  std::array<bool, 4> seen{};
  bool open = false;
  Group current;

  for (const char c : pattern) {
    if (c == ' ') continue;
    if (c == '(') {
      if (open) return std::unexpected("nested parentheses are not allowed");
      open = true;
      current = Group{};
      continue;
    }
    if (c == ')') {
      if (!open) return std::unexpected("unbalanced ')'");
      // An empty group would take a slot in groups without using up an axis, so a run of them
      // could write past its four entries.
      if (current.count == 0) return std::unexpected("empty group '()'");
      groups[group_count++] = current;
      open = false;
      continue;
    }
    const int axis = axis_of(c);
    if (axis < 0) {
      return std::unexpected(std::string("unknown axis '") + c + "' (expected n, b, y, x)");
    }
    if (seen[axis]) return std::unexpected(std::string("axis '") + c + "' used more than once");
    seen[axis] = true;
    if (open) {
      current.axes[current.count++] = axis;
    } else {
      Group single;
      single.axes[0] = axis;
      single.count = 1;
      groups[group_count++] = single;
    }
  }

  if (open) return std::unexpected("unbalanced '('");
  if (group_count == 0) return std::unexpected("empty pattern");
  if (!seen[k_axis_b] || !seen[k_axis_y] || !seen[k_axis_x]) {
    return std::unexpected("pattern must contain b, y, x");
  }
  // With n equal to 1 the axis may be left out; its stride then stays 0.
  if (n >= 2 && !seen[k_axis_n]) return std::unexpected("n > 1 needs n in the pattern");

  std::array<int, 4> order{};
  int order_count = 0;
  for (int g = 0; g < group_count; ++g) {
    for (int i = 0; i < groups[g].count; ++i) order[order_count++] = groups[g].axes[i];
  }

  LayoutPlan plan;
  int64_t running = 1;
  // Walks from the fastest axis outwards: "y x b" with b=3, y=10, x=20 gives strides b=1, x=3,
  // y=60.
  for (int i = order_count - 1; i >= 0; --i) {
    const int axis = order[i];
    plan.strides[axis] = running;
    // Dividing tests the product before it is formed. It also covers the group extents below,
    // which are partial products of the same total.
    if (running > std::numeric_limits<int64_t>::max() / extents[axis]) {
      return std::unexpected("layout size overflows int64");
    }
    running *= extents[axis];
  }

  plan.shape.reserve(group_count);
  for (int g = 0; g < group_count; ++g) {
    int64_t extent = 1;
    // "(y x) b" with the same extents gives the shape {200, 3}.
    for (int i = 0; i < groups[g].count; ++i) extent *= extents[groups[g].axes[i]];
    plan.shape.push_back(extent);
  }

  static constexpr std::array<int, 4> k_canonical{k_axis_n, k_axis_b, k_axis_y, k_axis_x};
  const int skip = seen[k_axis_n] ? 0 : 1;
  plan.canonical_order = order_count == 4 - skip;
  for (int i = 0; plan.canonical_order && i < order_count; ++i) {
    plan.canonical_order = order[i] == k_canonical[i + skip];
  }
  return plan;
}

}  // namespace mavo
