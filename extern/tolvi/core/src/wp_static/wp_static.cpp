#include "wp_static/wp_static.h"

#include <type_traits>

#include "common/block16.hpp"
#include "common/row_predictor.hpp"
#include "common/width_dispatch.hpp"

namespace {

// Weights sign-extended to the accumulator. With 64 bits the weighted sum is
// taken modulo 2^64 and read back as signed: exact for widths 1 to 4 (it
// cannot overflow there), and the two's complement wrap that width 8 asks
// for. Widths 1 and 2 with a shift of at most 16 may use 32 bits: the bits of
// P that survive truncation to the width are bits s to s + 15 of the sum, all
// below bit 32, so wrapping at 2^32 changes none of them. 32-bit lanes let
// the first pass vectorise.
template <class Acc>
struct Weights {
  Acc n, nw, ne, nn, round;
  unsigned shift;
  int16_t raw[4];
};

template <class Acc>
Weights<Acc> weights_of(int16_t w0, int16_t w1, int16_t w2, int16_t w3, unsigned shift) {
  auto widen = [](int16_t w) { return static_cast<Acc>(static_cast<int64_t>(w)); };
  return {widen(w0),
          widen(w1),
          widen(w2),
          widen(w3),
          shift == 0 ? Acc{0} : static_cast<Acc>(Acc{1} << (shift - 1)),
          shift,
          {w0, w1, w2, w3}};
}

template <class T, class Acc>
inline T predict(Acc sum, const Weights<Acc>& k) {
  using Signed = std::make_signed_t<Acc>;
  return static_cast<T>(static_cast<Signed>(sum) >> k.shift);
}

#if defined(__SSE2__)
template <class T>
inline __m128i load_lanes16(const T* p) {
  if constexpr (sizeof(T) == 1) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
  } else {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
}

// Eight interior columns at a time in 32-bit lanes (widths 1 and 2, shift at
// most 16). _mm_madd_epi16 forms w0*N + w1*NW and w2*NE + w3*NN from signed
// 16-bit pairs; a width-2 sample of 32768 or more reads there as v - 65536,
// which adding (w << 16) puts right modulo 2^32. Returns the first column
// left to do.
template <class T>
size_t interior_lanes(T* __restrict p, const T* __restrict up, const T* __restrict up2,
                      const T* __restrict r, size_t x, size_t last, const Weights<uint32_t>& k) {
  auto pair = [](int16_t a, int16_t b) {
    return _mm_set1_epi32(static_cast<int>(
        static_cast<uint16_t>(a) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
  };
  const int16_t w3 = up2 != nullptr ? k.raw[3] : int16_t{0};
  const T* nn_row = up2 != nullptr ? up2 : up;  // any readable row when NN is absent
  const __m128i w01 = pair(k.raw[0], k.raw[1]);
  const __m128i w23 = pair(k.raw[2], w3);
  const __m128i wv[4] = {_mm_set1_epi16(k.raw[0]), _mm_set1_epi16(k.raw[1]),
                         _mm_set1_epi16(k.raw[2]), _mm_set1_epi16(w3)};
  const __m128i round = _mm_set1_epi32(static_cast<int>(k.round));
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(k.shift));
  const __m128i zero = _mm_setzero_si128();
  for (; x + 8 <= last; x += 8) {
    const __m128i nv[4] = {load_lanes16(up + x), load_lanes16(up + x - 1), load_lanes16(up + x + 1),
                           load_lanes16(nn_row + x)};
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(nv[0], nv[1]), w01),
                               _mm_madd_epi16(_mm_unpacklo_epi16(nv[2], nv[3]), w23));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(nv[0], nv[1]), w01),
                               _mm_madd_epi16(_mm_unpackhi_epi16(nv[2], nv[3]), w23));
    if constexpr (sizeof(T) == 2) {
      __m128i fix = zero;
      for (int i = 0; i < 4; ++i) {
        fix = _mm_add_epi16(fix, _mm_and_si128(_mm_srai_epi16(nv[i], 15), wv[i]));
      }
      lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(zero, fix));
      hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(zero, fix));
    }
    lo = _mm_sra_epi32(_mm_add_epi32(lo, round), count);
    hi = _mm_sra_epi32(_mm_add_epi32(hi, round), count);
    // Keep the low 16 bits of each lane, sign-extended so the pack cannot
    // saturate.
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    const __m128i pred = _mm_packs_epi32(lo, hi);
    if constexpr (sizeof(T) == 2) {
      const __m128i t =
          _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)), pred);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), t);
    } else {
      const __m128i pred8 = _mm_packus_epi16(_mm_and_si128(pred, _mm_set1_epi16(0xff)), zero);
      const __m128i t =
          _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + x)), pred8);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + x), t);
    }
  }
  return x;
}
#endif

// t(x) = r + P for every column of one row, from the two rows above only.
// Columns 0 and R - 1 lack NW or NE and are done outside the main loop.
template <class T, class Acc, bool HasNN>
void first_pass(T* __restrict p, const T* __restrict up, const T* __restrict up2,
                const T* __restrict r, size_t row_len, const Weights<Acc>& k) {
  auto nn = [&](size_t x) -> Acc { return HasNN ? static_cast<Acc>(k.nn * up2[x]) : Acc{0}; };
  Acc s0 = static_cast<Acc>(k.round + k.n * up[0] + nn(0));
  if (row_len > 1) s0 = static_cast<Acc>(s0 + k.ne * up[1]);
  p[0] = static_cast<T>(r[0] + predict<T>(s0, k));
  if (row_len == 1) return;
  const size_t last = row_len - 1;
  size_t x = 1;
#if defined(__SSE2__)
  if constexpr (sizeof(T) <= 2 && std::is_same_v<Acc, uint32_t>) {
    x = interior_lanes<T>(p, up, HasNN ? up2 : nullptr, r, x, last, k);
  }
#endif
  for (; x < last; ++x) {
    const Acc s =
        static_cast<Acc>(k.round + k.n * up[x] + k.nw * up[x - 1] + k.ne * up[x + 1] + nn(x));
    p[x] = static_cast<T>(r[x] + predict<T>(s, k));
  }
  const Acc sl = static_cast<Acc>(k.round + k.n * up[last] + k.nw * up[last - 1] + nn(last));
  p[last] = static_cast<T>(r[last] + predict<T>(sl, k));
}

template <class T, class Acc>
void rebuild(T* dst, const T* res, size_t row_len, size_t n, const Weights<Acc>& k) {
  tolvi_running_sum<T>(dst, res, row_len, T{0});
  for (size_t row = row_len; row < n; row += row_len) {
    T* p = dst + row;
    const T* up = p - row_len;
    if (row == row_len) {
      first_pass<T, Acc, false>(p, up, nullptr, res + row, row_len, k);
    } else {
      first_pass<T, Acc, true>(p, up, up - row_len, res + row, row_len, k);
    }
    // Second pass: p(y, x) = p(y, x - 1) + t(x).
    tolvi_running_sum<T>(p, p, row_len, T{0});
  }
}

}  // namespace

extern "C" int wp_static_decode(void* out, const void* in, size_t row_len, size_t n, size_t width,
                                int16_t w0, int16_t w1, int16_t w2, int16_t w3, unsigned shift) {
  if (!tolvi_row_len_fits(row_len, n) || shift > 63 || n % row_len != 0) return 1;
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* dst = static_cast<T*>(out);
    const T* res = static_cast<const T*>(in);
    if (sizeof(T) <= 2 && shift <= 16) {
      rebuild<T, uint32_t>(dst, res, row_len, n, weights_of<uint32_t>(w0, w1, w2, w3, shift));
    } else {
      rebuild<T, uint64_t>(dst, res, row_len, n, weights_of<uint64_t>(w0, w1, w2, w3, shift));
    }
    return 0;
  });
}
