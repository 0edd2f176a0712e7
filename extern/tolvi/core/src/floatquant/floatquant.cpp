#include "floatquant/floatquant.h"

#include "common/block_map.hpp"
#include "common/float_latent.hpp"

namespace {

template <class T>
int join(void* dst, const void* prim, const void* sec, uint64_t n, unsigned k) {
  const T low_mask = static_cast<T>((T{1} << k) - 1);
  // prim below this is a negative value's latent.
  const T negative_below = static_cast<T>(k_tolvi_sign<T> >> k);
  T bad = 0;
  tolvi_map2<T, T, T>(dst, prim, sec, n, [&](T p, T s) {
    bad |= static_cast<T>(s >> k);
    const T low = p < negative_below ? static_cast<T>(low_mask - s) : s;
    return tolvi_from_latent<T>(static_cast<T>(static_cast<T>(p << k) + low));
  });
  return bad != 0 ? 1 : 0;
}

}  // namespace

int floatquant_join(void* dst, const void* prim, const void* sec, uint64_t n, uint64_t width,
                    unsigned k) {
  // k beyond the mantissa would also make the shifts undefined.
  if (width == 4) return k >= 1 && k <= 23 ? join<uint32_t>(dst, prim, sec, n, k) : 1;
  if (width == 8) return k >= 1 && k <= 52 ? join<uint64_t>(dst, prim, sec, n, k) : 1;
  return 1;
}
