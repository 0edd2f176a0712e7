// Decode throughput of the join, nodata and dequantizer kernels on one core:
// GB/s of rebuilt samples per codec and element width, next to memcpy of the
// same bytes and, for the vectorised joins, a plain element-by-element loop
// of the same rule (which must agree with the kernel bit for bit).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "binoffset/binoffset.h"
#include "common/width_dispatch.hpp"
#include "deinterleave/deinterleave.h"
#include "floatmult/floatmult.h"
#include "floatquant/floatquant.h"
#include "intmult/intmult.h"
#include "nodata/nodata.h"
#include "quant_linear/quant_linear.h"
#include "quant_log/quant_log.h"
#include "quant_sqrt/quant_sqrt.h"

namespace {

// Times decode kernels on fixed pseudo-random inputs and checks some of them against scalar
// reference loops. make_rows prepares the encoded streams and wraps each kernel call, and its
// reference loop where there is one, in closures that take just an output buffer. main then
// handles one row at a time: memcpy, kernel, reference loop, comparison, printed line. The
// comparison reads what the kernel left in its buffer, so the two loops write to different
// buffers. Where a closure checks the kernel's return value, a nonzero result aborts the process;
// a mismatch ends the run with status 2.
constexpr size_t k_samples = 512 * 512;

// A modulo of 0 keeps the full byte range; otherwise values fall in [0, modulo). The fixed seed
// makes each run decode the same input.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed, uint64_t modulo = 0) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(modulo ? gen() % modulo : gen());
  return v;
}

// One element of width W from random bits below `bound` (0: any).
std::vector<uint8_t> random_elements(size_t width, uint64_t seed, uint64_t bound = 0) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> v(k_samples * width);
  for (size_t i = 0; i < k_samples; ++i) {
    const uint64_t x = bound ? gen() % bound : gen();
    // Copies the first width bytes of x, which on a little-endian machine are its low-order ones,
    // so a bounded value survives whole as long as bound fits the element width.
    std::memcpy(&v[i * width], &x, width);
  }
  return v;
}

// Maps an unsigned latent, whose integer order follows the order of the floats, to IEEE bits. The
// upper half holds the positive numbers, the lower half the negative ones in reverse. For 32 bits,
// 0x80000000 gives 0 (+0.0) and 0x7FFFFFFF gives 0x80000000 (-0.0).
template <class U>
U latent_to_bits(U l) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  return (l & S) ? U(l ^ S) : U(~l);
}

// Exact inverse of latent_to_bits, so one step in the result is one step to the neighbouring
// float, also across zero.
template <class U>
U bits_to_latent(U b) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  return (b & S) ? U(~b) : U(b ^ S);
}

// The plain loops: one element at a time through typed pointers.
void plain_deinterleave(void* dst, const void* s0, const void* s1, size_t width) {
  tolvi_dispatch_width(width, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* d = static_cast<T*>(dst);
    const T* a = static_cast<const T*>(s0);
    const T* b = static_cast<const T*>(s1);
    // Even outputs come from a and odd ones from b, so output 5 is b[2]. Just the first half of
    // each input is read.
    for (size_t j = 0; j < k_samples; ++j) d[j] = (j & 1) ? b[j / 2] : a[j / 2];
    return 0;
  });
}

void plain_intmult(void* dst, const void* mults, const void* adjs, size_t width, uint64_t base) {
  tolvi_dispatch_width(width, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* d = static_cast<T*>(dst);
    const T* m = static_cast<const T*>(mults);
    const T* a = static_cast<const T*>(adjs);
    for (size_t j = 0; j < k_samples; ++j) {
      // An adjustment is a remainder and must stay below the base. The cast keeps the base intact
      // because make_rows picks one that fits the width.
      if (a[j] >= T(base)) std::abort();
      // Working in uint64_t avoids signed overflow after integer promotion, and the cast then
      // wraps to the element width. With one-byte elements and base 10, multiplier 30 and
      // adjustment 7 give 307, stored as 51.
      d[j] = static_cast<T>(uint64_t{a[j]} + uint64_t{m[j]} * base);
    }
    return 0;
  });
}

void plain_nodata(void* dst, const void* vals, const uint8_t* mask, size_t width, uint64_t nd) {
  tolvi_dispatch_width(width, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* d = static_cast<T*>(dst);
    const T* v = static_cast<const T*>(vals);
    // A nonzero mask byte keeps the value, zero writes the nodata pattern cut to the element
    // width. 0x7FC00000 therefore becomes 0 at widths 1 and 2.
    for (size_t j = 0; j < k_samples; ++j) d[j] = mask[j] ? v[j] : T(nd);
    return 0;
  });
}

template <class U>
void plain_floatquant_t(void* dst, const void* prim, const void* sec, unsigned k) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  U* d = static_cast<U*>(dst);
  const U* p = static_cast<const U*>(prim);
  const U* s = static_cast<const U*>(sec);
  const U M = U((U{1} << k) - 1);
  for (size_t j = 0; j < k_samples; ++j) {
    // The secondary stream supplies the low k bits, so anything wider would spill into the primary
    // part.
    if (s[j] >> k) std::abort();
    // Below S >> k the latent lies in the negative half, where latent_to_bits inverts all bits.
    // Mirroring the low part cancels that: with k = 10 and s = 3, low is 1020, and inversion turns
    // it back into 3. A secondary of 0 thus means k zero low bits for either sign.
    const U low = p[j] < (S >> k) ? U(M - s[j]) : s[j];
    d[j] = latent_to_bits<U>(U(U(p[j] << k) + low));
  }
}

// Rebuilds each float as an integer multiple of base plus a correction counted in steps between
// neighbouring floats. F must be the float type of the same size as U, since std::bit_cast
// requires equal sizes.
template <class U, class F>
void plain_floatmult_t(void* dst, const void* prim, const void* sec, F base) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  constexpr U C = U{1} << (sizeof(U) == 4 ? 24 : 53);
  // K is the bit pattern of the float C minus C itself, so m + K starts exactly at C when m equals
  // C and then moves up one representable float per step. Below C the integers convert exactly.
  constexpr U K = sizeof(U) == 4 ? U(0x4a800000u) : U(0x4320000000000000u);
  U* d = static_cast<U*>(dst);
  const U* p = static_cast<const U*>(prim);
  const U* s = static_cast<const U*>(sec);
  for (size_t j = 0; j < k_samples; ++j) {
    // The primary is centred on S: S + 2 means 2 and S - 3 means -2. S and S - 1 both have
    // magnitude 0 and become +0 and -0.
    const U m = p[j] >= S ? U(p[j] - S) : U((S - 1) - p[j]);
    U f = m < C ? std::bit_cast<U>(static_cast<F>(m)) : U(m + K);
    if (p[j] < S) f ^= S;
    // The product is rounded in F, so the width-4 case has to multiply in single precision to
    // match bit for bit.
    const U y = std::bit_cast<U>(std::bit_cast<F>(f) * base);
    // The correction is also centred on S, and adding S once more wraps that offset away. With s =
    // S - 1 the result is the float just below y.
    d[j] = latent_to_bits<U>(U(bits_to_latent<U>(y) + s[j] + S));
  }
}

// One line of the result table. Both closures must fill k_samples elements of width bytes in the
// buffer they are given.
struct Row {
  std::string codec;
  size_t width;
  std::function<void(void*)> kernel;
  std::function<void(void*)> plain;  // empty: no plain baseline
};

std::vector<Row> make_rows() {
  std::vector<Row> rows;
  // Inputs live as long as the rows: captured by value in shared vectors.
  for (size_t w : {1u, 2u, 4u, 8u}) {
    auto s0 = std::make_shared<std::vector<uint8_t>>(random_elements(w, 1));
    // A different seed from s0, so that swapped inputs would show up in the comparison.
    auto s1 = std::make_shared<std::vector<uint8_t>>(random_elements(w, 2));
    rows.push_back(
        {"deinterleave", w,
         [=](void* out) { deinterleave_join(out, s0->data(), s1->data(), k_samples, w); },
         [=](void* out) { plain_deinterleave(out, s0->data(), s1->data(), w); }});
  }
  for (size_t w : {1u, 2u, 4u, 8u}) {
    auto bins = std::make_shared<std::vector<uint8_t>>(random_bytes(k_samples, 3, 4));
    auto offs = std::make_shared<std::vector<uint8_t>>(random_elements(w, 4, 4));
    // Both tables have 256 entries, one per value of a byte index, but just the first four are
    // filled and announced to the kernel. The bins drawn above stay below 4, and offsets below 4
    // fit the 2 bits entered for each bin.
    auto lower = std::make_shared<std::vector<uint64_t>>(256, 0);
    auto bits = std::make_shared<std::vector<uint8_t>>(256, 0);
    for (int b = 0; b < 4; ++b) {
      (*lower)[b] = 1000u * b;
      (*bits)[b] = 2;
    }
    rows.push_back({"binoffset",
                    w,
                    [=](void* out) {
                      if (binoffset_join_table(out, bins->data(), offs->data(), k_samples, w,
                                               lower->data(), bits->data(), 4) != 0) {
                        std::abort();
                      }
                    },
                    {}});
  }
  for (size_t w : {1u, 2u, 4u, 8u}) {
    // 1000 does not fit one byte, so width 1 takes a smaller base.
    const uint64_t base = w == 1 ? 10 : 1000;
    auto m = std::make_shared<std::vector<uint8_t>>(random_elements(w, 5));
    auto a = std::make_shared<std::vector<uint8_t>>(random_elements(w, 6, base));
    rows.push_back({"intmult", w,
                    [=](void* out) {
                      if (intmult_join(out, m->data(), a->data(), k_samples, w, base) != 0) {
                        std::abort();
                      }
                    },
                    [=](void* out) { plain_intmult(out, m->data(), a->data(), w, base); }});
  }
  for (size_t w : {4u, 8u}) {
    const unsigned k = 10;
    auto p = std::make_shared<std::vector<uint8_t>>(random_elements(w, 7));
    // Drawn below 1 << k, as the check in plain_floatquant_t demands.
    auto s = std::make_shared<std::vector<uint8_t>>(random_elements(w, 8, 1u << k));
    rows.push_back({"floatquant", w,
                    [=](void* out) {
                      if (floatquant_join(out, p->data(), s->data(), k_samples, w, k) != 0) {
                        std::abort();
                      }
                    },
                    [=](void* out) {
                      if (w == 4) plain_floatquant_t<uint32_t>(out, p->data(), s->data(), k);
                      if (w == 8) plain_floatquant_t<uint64_t>(out, p->data(), s->data(), k);
                    }});
  }
  for (size_t w : {4u, 8u}) {
    const double base = 0.01;
    // Multipliers near the zero latent, adjustments of a few ulps.
    auto p = std::make_shared<std::vector<uint8_t>>(random_elements(w, 9, 20000));
    auto s = std::make_shared<std::vector<uint8_t>>(random_elements(w, 10, 8));
    for (size_t i = 0; i < k_samples; ++i) {
      // Both start at zero because the copies below fill just four of the eight bytes at width 4.
      uint64_t pv = 0, sv = 0;
      std::memcpy(&pv, &(*p)[i * w], w);
      std::memcpy(&sv, &(*s)[i * w], w);
      const uint64_t sign = uint64_t{1} << (8 * w - 1);
      // Moves the draws from [0, 20000) to either side of the sign bit, which plain_floatmult_t
      // reads as multipliers from -9999 to 9999.
      pv = sign + pv - 10000;
      // Corrections now run from -4 to +3 float steps.
      sv = sign + sv - 4;
      std::memcpy(&(*p)[i * w], &pv, w);
      std::memcpy(&(*s)[i * w], &sv, w);
    }
    rows.push_back(
        {"floatmult", w,
         [=](void* out) { floatmult_join(out, p->data(), s->data(), k_samples, w, base); },
         [=](void* out) {
           if (w == 4) {
             plain_floatmult_t<uint32_t, float>(out, p->data(), s->data(),
                                                static_cast<float>(base));
           } else {
             plain_floatmult_t<uint64_t, double>(out, p->data(), s->data(), base);
           }
         }});
  }
  for (size_t w : {1u, 2u, 4u, 8u}) {
    auto v = std::make_shared<std::vector<uint8_t>>(random_elements(w, 11));
    auto mask = std::make_shared<std::vector<uint8_t>>(random_bytes(k_samples, 12, 2));
    rows.push_back(
        {"nodata", w,
         [=](void* out) { nodata_restore(out, v->data(), mask->data(), k_samples, w, 0x7FC00000); },
         [=](void* out) { plain_nodata(out, v->data(), mask->data(), w, 0x7FC00000); }});
  }
  // Dequantizers: indices of a 14-bit span (quant_log builds its table).
  struct Quant {
    const char* name;
    // The signature shared by the three dequantizer families, which lets one loop build all their
    // rows.
    int (*decode)(void*, const void*, const QuantParams*, uint8_t, uint64_t);
    uint8_t sample_type;
    QuantParams params;
    uint64_t span;
  };
  const Quant quants[] = {
      {"quant_linear i16", quant_linear_decode, 5, {2, 1.0, 0.0}, 1u << 14},
      {"quant_linear f16", quant_linear_decode, 8, {0, 0.01, 0.0}, 1u << 14},
      {"quant_linear f32", quant_linear_decode, 9, {0, 0.01, 0.0}, 1u << 14},
      {"quant_linear f64", quant_linear_decode, 10, {0, 0.01, 0.0}, 1u << 14},
      {"quant_log f16", quant_log_decode, 8, {0, 0.01, 0.0}, 1u << 14},
      {"quant_log f32", quant_log_decode, 9, {0, 0.01, 0.0}, 1u << 14},
      {"quant_log f32 wide", quant_log_decode, 9, {0, 0.0001, 0.0}, 1u << 20},
      {"quant_log f64", quant_log_decode, 10, {0, 0.01, 0.0}, 1u << 13},
      {"quant_sqrt f16", quant_sqrt_decode, 8, {0, 0.01, 1.0}, 1u << 14},
      {"quant_sqrt f32", quant_sqrt_decode, 9, {0, 0.01, 1.0}, 1u << 14},
      {"quant_sqrt f32 single", quant_sqrt_decode, 9, {4, 0.01, 1.0}, 1u << 14},
      {"quant_sqrt f64", quant_sqrt_decode, 10, {0, 0.01, 1.0}, 1u << 14},
  };
  for (const Quant& q : quants) {
    // This lookup gives the element size for the log and square-root families as well.
    const size_t w = quant_linear_width(q.sample_type);
    // The seed is the same for each entry, so entries with equal width and span decode identical
    // indices and their speeds can be compared directly.
    auto in = std::make_shared<std::vector<uint8_t>>(random_elements(w, 13, q.span));
    rows.push_back({q.name,
                    w,
                    [=](void* out) {
                      // Capturing the reference q by value copies the whole Quant into the
                      // closure. That copy is what &q.params points to, so the row stays valid
                      // after the local array is gone.
                      if (q.decode(out, in->data(), &q.params, q.sample_type, k_samples) != 0) {
                        std::abort();
                      }
                    },
                    {}});
  }
  return rows;
}

}  // namespace

int main() {
  std::printf("join, nodata and dequantizer kernels, %zu samples, one core\n", k_samples);
  std::printf("%-22s %5s %9s %9s %9s %8s %8s\n", "codec", "width", "GB/s", "memcpy", "plain",
              "/memcpy", "/plain");
  for (const Row& r : make_rows()) {
    const size_t bytes = k_samples * r.width;
    std::vector<uint8_t> out(bytes), copy(bytes), src(bytes, 1);
    const double memcpy_s = bench::seconds_per_call([&] {
      std::memcpy(copy.data(), src.data(), bytes);
      // Tells the compiler that the buffer may be read here; without it the copy could be dropped
      // as dead work.
      asm volatile("" : : "r"(copy.data()) : "memory");
    });
    const double kernel_s = bench::seconds_per_call([&] {
      r.kernel(out.data());
      asm volatile("" : : "r"(out.data()) : "memory");
    });
    char plain_col[16] = "-";
    char plain_ratio[16] = "-";
    if (r.plain) {
      const double plain_s = bench::seconds_per_call([&] {
        // Overwrites the memcpy result, which is no longer needed, and leaves out untouched for
        // the comparison below.
        r.plain(copy.data());
        asm volatile("" : : "r"(copy.data()) : "memory");
      });
      if (copy != out) {
        std::printf("%s width %zu: kernel and plain loop disagree\n", r.codec.c_str(), r.width);
        return 2;
      }
      std::snprintf(plain_col, sizeof plain_col, "%.2f", bytes / plain_s / 1e9);
      // Time ratios read as speed ratios: a loop of 200 us against a kernel of 50 us prints 4.00x.
      std::snprintf(plain_ratio, sizeof plain_ratio, "%.2fx", plain_s / kernel_s);
    }
    std::printf("%-22s %5zu %9.2f %9.2f %9s %7.2fx %8s\n", r.codec.c_str(), r.width,
                bytes / kernel_s / 1e9, bytes / memcpy_s / 1e9, plain_col, memcpy_s / kernel_s,
                plain_ratio);
  }
  return 0;
}
