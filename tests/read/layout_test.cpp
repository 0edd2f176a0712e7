/*
 * Checks compile_layout, which turns an axis pattern and the extents n, b, y, x into a shape,
 * strides and an order flag, or into an error text. Tables of patterns cover the accepted and
 * refused forms, and a last test covers the int64 limit.
 */
#include "core/read/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavo {
namespace {

// strides counts elements, not bytes, and is indexed n, b, y, x whatever the pattern's order. The
// n entry is 0 when the pattern has no n.
struct GoodCase {
  std::string pattern;
  std::vector<int64_t> shape;
  std::array<int64_t, 4> strides;
  bool canonical;
};

TEST(CompileLayout, ShapesStridesAndOrder) {
  // Strides grow from the last axis outwards: in "y x b" b steps by 1, x by 3 and y by 3 * 200 =
  // 600. Parentheses merge axes into one dimension, so (y x) gives 20000, but leave the strides
  // alone.
  const GoodCase cases[] = {
      {"b y x", {3, 100, 200}, {0, 20000, 200, 1}, true},
      {"y x b", {100, 200, 3}, {0, 1, 600, 3}, false},
      {"b (y x)", {3, 20000}, {0, 20000, 200, 1}, true},
      {"(b y x)", {60000}, {0, 20000, 200, 1}, true},
      {"  b  y   x ", {3, 100, 200}, {0, 20000, 200, 1}, true},
      {"n b y x", {1, 3, 100, 200}, {60000, 20000, 200, 1}, true},
      {"b y x n", {3, 100, 200, 1}, {1, 20000, 200, 1}, false},
      {"(n b) (y x)", {3, 20000}, {60000, 20000, 200, 1}, true},
      {"x y b", {200, 100, 3}, {0, 1, 3, 300}, false},
  };
  for (const auto& c : cases) {
    auto plan = compile_layout(c.pattern, 1, 3, 100, 200);
    ASSERT_TRUE(plan) << c.pattern << ": " << plan.error();
    EXPECT_EQ(plan->shape, c.shape) << c.pattern;
    EXPECT_EQ(plan->strides, c.strides) << c.pattern;
    EXPECT_EQ(plan->canonical_order, c.canonical) << c.pattern;
  }
}

struct BadCase {
  std::string pattern;
  int64_t n, b;
  std::string error;
};

TEST(CompileLayout, RejectsWithExactTexts) {
  // Some rows also fix which error wins. "x y x z" reports the repeated x before reaching the
  // unknown z, and "bad" with b = -1 reports the extents, not the pattern.
  const BadCase cases[] = {
      {"", 1, 3, "empty pattern"},
      {"   ", 1, 3, "empty pattern"},
      {"b y", 1, 3, "pattern must contain b, y, x"},
      {"B y x", 1, 3, "unknown axis 'B' (expected n, b, y, x)"},
      {"b,y,x", 1, 3, "unknown axis ',' (expected n, b, y, x)"},
      {"b\ty x", 1, 3, "unknown axis '\t' (expected n, b, y, x)"},
      {"x y x z", 1, 3, "axis 'x' used more than once"},
      {"((b) y x", 1, 3, "nested parentheses are not allowed"},
      {"b y x)", 1, 3, "unbalanced ')'"},
      {"(b y x", 1, 3, "unbalanced '('"},
      {"b ( ) y x", 1, 3, "empty group '()'"},
      {"b y x", 2, 3, "n > 1 needs n in the pattern"},
      {"b y x", 0, 3, "extents n, b, y, x must be positive"},
      {"bad", 1, -1, "extents n, b, y, x must be positive"},
  };
  for (const auto& c : cases) {
    auto plan = compile_layout(c.pattern, c.n, c.b, 100, 200);
    ASSERT_FALSE(plan) << c.pattern;
    EXPECT_EQ(plan.error(), c.error) << c.pattern;
  }
}

// 2^61 * 2 * 2 is 2^63, one more than int64 can hold, while starting from 2^60 gives 2^62 and
// fits.
TEST(CompileLayout, ElementCountMustFitInt64) {
  auto too_big = compile_layout("b y x", 1, int64_t{1} << 61, 2, 2);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "layout size overflows int64");
  // The outermost axis is tested too, whatever the order.
  EXPECT_FALSE(compile_layout("y x b", 1, int64_t{1} << 61, 2, 2));
  auto fits = compile_layout("b y x", 1, int64_t{1} << 60, 2, 2);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->strides[k_axis_b], 4);
}

}  // namespace
}  // namespace mavo
