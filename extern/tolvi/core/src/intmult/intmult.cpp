#include "intmult/intmult.h"

#include <type_traits>

#include "common/block_map.hpp"
#include "common/width_dispatch.hpp"

namespace {

template <class T>
int join(void* dst, const void* mults, const void* adjs, uint64_t n, uint64_t base) {
  // Narrow types would promote to int, whose overflow is undefined.
  using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, T>;
  const T b = static_cast<T>(base);
  T bad = 0;
  const auto one = [&](T m, T a) {
    bad |= static_cast<T>(a >= b);
    return static_cast<T>(Wide{a} + Wide{m} * Wide{b});
  };
  if constexpr (sizeof(T) == 8) {
    // No 64-bit vector multiply on the baseline target: staging would only
    // cost.
    for (uint64_t j = 0; j < n; ++j) {
      tolvi_store<T>(dst, j, one(tolvi_load<T>(mults, j), tolvi_load<T>(adjs, j)));
    }
  } else {
    tolvi_map2<T, T, T>(dst, mults, adjs, n, one);
  }
  return bad != 0 ? 1 : 0;
}

}  // namespace

int intmult_join(void* dst, const void* mults, const void* adjs, uint64_t n, uint64_t width,
                 uint64_t base) {
  if (base < 2) return 1;
  return tolvi_dispatch_width(width, [&](auto tag) {
    return join<typename decltype(tag)::type>(dst, mults, adjs, n, base);
  });
}
