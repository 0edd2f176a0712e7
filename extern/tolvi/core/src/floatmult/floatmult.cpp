#include "floatmult/floatmult.h"

#include <bit>

#include "common/block_map.hpp"
#include "common/float_latent.hpp"

namespace {

// Unsigned bit type U with its signed twin I, float type F; integers below
// C convert exactly and larger ones map to the float whose pattern is m + K.
template <class U, class I, class F, U C, U K>
void join(void* dst, const void* prim, const void* sec, uint64_t n, F base) {
  constexpr U S = k_tolvi_sign<U>;
  tolvi_map2<U, U, U>(dst, prim, sec, n, [base](U p, U s) {
    // Selects by masks, not branches: signs are data and would mispredict.
    const U negative = static_cast<U>(~tolvi_sign_smear(p));
    // p - S for p >= S, (S - 1) - p below: an xor with S or S - 1.
    const U m = static_cast<U>(p ^ (S + negative));
    // m < S, so the signed conversion is exact for m < C.
    const U exact = std::bit_cast<U>(static_cast<F>(static_cast<I>(m)));
    const U small = static_cast<U>(U{0} - static_cast<U>(m < C));
    U f = static_cast<U>((exact & small) | (static_cast<U>(m + K) & static_cast<U>(~small)));
    f = static_cast<U>(f ^ (negative & S));
    const F y = std::bit_cast<F>(f) * base;
    const U latent = static_cast<U>(tolvi_to_latent<U>(std::bit_cast<U>(y)) + s + S);
    return tolvi_from_latent<U>(latent);
  });
}

}  // namespace

int floatmult_join(void* dst, const void* prim, const void* sec, uint64_t n, uint64_t width,
                   double base) {
  if (width == 4) {
    join<uint32_t, int32_t, float, (uint32_t{1} << 24), 0x4a800000u>(dst, prim, sec, n,
                                                                     static_cast<float>(base));
    return 0;
  }
  if (width == 8) {
    join<uint64_t, int64_t, double, (uint64_t{1} << 53), 0x4320000000000000u>(dst, prim, sec, n,
                                                                              base);
    return 0;
  }
  return 1;
}
