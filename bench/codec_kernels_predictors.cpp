// Decode throughput of the six predictor kernels, per element width, on one
// core: GB/s of rebuilt samples, next to memcpy of the same bytes and to a
// plain sample-by-sample loop of the same rule. Marks the width-2 targets.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "average/average.h"
#include "bench_common.hpp"
#include "common/width_dispatch.hpp"
#include "delta_n/delta_n.h"
#include "delta_w/delta_w.h"
#include "med/med.h"
#include "planar/planar.h"
#include "wp_static/wp_static.h"

namespace {

// Times predictor decoders on one synthetic 512 x 512 residual tile per element width and compares
// each with a scalar loop of the same rule. k_codecs pairs a kernel with its loop and an optional
// speed target, and main walks that table for widths 1, 2, 4 and 8. Both decoders read the same
// residuals but write separate buffers, which must end up identical. The exit status is 0 when the
// targets are met, 1 when one is missed and 2 on a mismatch.
constexpr size_t k_row_len = 512;
constexpr size_t k_rows = 512;
constexpr size_t k_samples = k_row_len * k_rows;

using Kernel = int (*)(void*, const void*, size_t, size_t, size_t);

int wp_static_kernel(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  // Fixes the weights and shift so the call fits the Kernel signature. wp_static_plain has the
  // same numbers written into its arithmetic, so the two must change together.
  return wp_static_decode(out, in, row_len, n, width, 3, -2, 1, -1, 2);
}

// The rules sample by sample, as the baseline the block forms must beat.
template <int Codec, class T>
inline T plain_predict(T w, T n, T nw) {
  if constexpr (Codec == 0) return w;
  if constexpr (Codec == 1) return n;
  // May pass the range of T in either direction; the cast wraps it, and adding the residual wraps
  // in the same way.
  if constexpr (Codec == 2) return static_cast<T>(w + n - nw);
  if constexpr (Codec == 3) {
    const T lo = std::min(w, n);
    const T hi = std::max(w, n);
    // The median of w, n and w + n - nw. For w = 10 and n = 20, nw = 25 gives 10, nw = 5 gives 20
    // and nw = 12 gives 18.
    return nw >= hi ? lo : nw <= lo ? hi : static_cast<T>(w + n - nw);
  }
  // Average rounded down without a wider type: halving first prevents overflow, and the last term
  // restores the 1 lost when both are odd. For 7 and 9 this is 3 + 4 + 1 = 8.
  if constexpr (Codec == 4) return static_cast<T>((w >> 1) + (n >> 1) + (w & n & 1));
}

template <int Codec>
int plain_kernel(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* p = static_cast<T*>(out);
    const T* r = static_cast<const T*>(in);
    // Advances by whole rows, so n must be a multiple of row_len.
    for (size_t row = 0; row < n; row += row_len) {
      const T* up = row == 0 ? nullptr : p + row - row_len;
      // Starts again at zero for each row, so the last sample of one row does not leak into the
      // next.
      T w = 0;
      for (size_t x = 0; x < row_len; ++x) {
        const T above = up ? up[x] : T{0};
        const T corner = up && x > 0 ? up[x - 1] : T{0};
        // Predicts from samples already rebuilt, which ties each step to the one before it. With
        // codec 0, residuals 3, 5, 2 give 3, 8, 10.
        w = static_cast<T>(plain_predict<Codec, T>(w, above, corner) + r[row + x]);
        p[row + x] = w;
      }
    }
    return 0;
  });
}

int wp_static_plain(void* out, const void* in, size_t row_len, size_t n, size_t width) {
  return tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    T* p = static_cast<T*>(out);
    const T* r = static_cast<const T*>(in);
    for (size_t i = 0; i < n; ++i) {
      const size_t y = i / row_len;
      const size_t x = i % row_len;
      const T w = x > 0 ? p[i - 1] : T{0};
      T pred = 0;
      if (y > 0) {
        // The 2 rounds the later division by 4. Neighbours outside the tile add nothing, and the
        // first row has no prediction beyond w. With 10 above, 8 above left, 12 above right and 4
        // two rows up, the sum is 2 + 30 - 16 + 12 - 4 = 24 and pred is 6.
        uint64_t sum = 2 + 3 * uint64_t{p[i - row_len]};
        if (x > 0) sum -= 2 * uint64_t{p[i - row_len - 1]};
        if (x + 1 < row_len) sum += p[i - row_len + 1];
        if (y > 1) sum -= p[i - 2 * row_len];
        // The sum can wrap below zero in uint64_t; the signed cast makes the shift carry the sign,
        // so -14 becomes -4.
        pred = static_cast<T>(static_cast<int64_t>(sum) >> 2);
      }
      p[i] = static_cast<T>(w + pred + r[i]);
    }
    return 0;
  });
}

struct Codec {
  const char* name;
  Kernel kernel;
  Kernel plain;        // null: no separate baseline
  double target_gbps;  // at width 2, 0 for none
};

const Codec k_codecs[] = {
    {"delta_w", delta_w_decode, plain_kernel<0>, 1.0},
    {"delta_n", delta_n_decode, plain_kernel<1>, 1.0},
    {"planar", planar_decode, plain_kernel<2>, 1.0},
    {"med", med_decode, plain_kernel<3>, 0.3},
    {"average", average_decode, plain_kernel<4>, 0.0},
    {"wp_static", wp_static_kernel, wp_static_plain, 0.0},
};

// Residuals of a smooth field with noise, as tiles of real imagery give.
std::vector<uint8_t> residual_bytes(size_t width) {
  std::mt19937_64 gen(42);
  std::vector<uint8_t> bytes(k_samples * width);
  for (size_t i = 0; i < k_samples; ++i) {
    // Values up to 63 fit one byte, and the fixed seed repeats them, so each width decodes the
    // same numbers.
    const uint64_t v = gen() % 64;
    std::memcpy(&bytes[i * width], &v, width);
  }
  return bytes;
}

}  // namespace

int main() {
  std::printf("predictor kernels, %zu x %zu samples, one core\n", k_row_len, k_rows);
  std::printf("%-10s %5s %9s %9s %9s %8s %8s  %s\n", "codec", "width", "GB/s", "memcpy", "plain",
              "/memcpy", "/plain", "target");
  int missed = 0;
  for (size_t width : {1, 2, 4, 8}) {
    const auto in = residual_bytes(width);
    std::vector<uint8_t> out(in.size());
    std::vector<uint8_t> copy(in.size());
    const double bytes = static_cast<double>(in.size());
    const double memcpy_s = bench::seconds_per_call([&] {
      std::memcpy(copy.data(), in.data(), in.size());
      asm volatile("" : : "r"(copy.data()) : "memory");
    });
    for (const Codec& c : k_codecs) {
      const double kernel_s = bench::seconds_per_call([&] {
        if (c.kernel(out.data(), in.data(), k_row_len, k_samples, width) != 0) std::abort();
        asm volatile("" : : "r"(out.data()) : "memory");
      });
      // Stays 0 without a baseline, which later leaves the plain columns at "-".
      double plain_s = 0;
      if (c.plain != nullptr) {
        plain_s = bench::seconds_per_call([&] {
          c.plain(copy.data(), in.data(), k_row_len, k_samples, width);
          asm volatile("" : : "r"(copy.data()) : "memory");
        });
        if (copy != out) {
          std::printf("%s width %zu: kernel and plain loop disagree\n", c.name, width);
          return 2;
        }
      }
      const double gbps = bytes / kernel_s / 1e9;
      char target[32] = "";
      if (width == 2 && c.target_gbps > 0) {
        const bool met = gbps >= c.target_gbps;
        missed += met ? 0 : 1;
        std::snprintf(target, sizeof target, ">= %.1f %s", c.target_gbps, met ? "ok" : "MISSED");
      }
      char plain_col[16] = "-";
      char plain_ratio[16] = "-";
      if (plain_s > 0) {
        std::snprintf(plain_col, sizeof plain_col, "%.2f", bytes / plain_s / 1e9);
        std::snprintf(plain_ratio, sizeof plain_ratio, "%.2fx", plain_s / kernel_s);
      }
      std::printf("%-10s %5zu %9.2f %9.2f %9s %7.2fx %8s  %s\n", c.name, width, gbps,
                  bytes / memcpy_s / 1e9, plain_col, memcpy_s / kernel_s, plain_ratio, target);
    }
  }
  return missed == 0 ? 0 : 1;
}
