// What the benchmark programs share: their test image, its OpenZL frames,
// the container file written from them, and wall-clock timing.
#pragma once

#include <openzl/codecs/zl_delta.h>
#include <openzl/openzl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/capi/mavo.h"
#include "core/write/container_writer.hpp"

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Smooth gradients with noise, band-sequential:
// base + (x * (band + 1) + y * 3) / divisor + (noise & noise_mask).
inline std::vector<uint16_t> make_image(uint32_t width, uint32_t height, uint32_t bands,
                                        uint32_t base, uint32_t divisor, uint32_t noise_mask) {
  std::vector<uint16_t> px(size_t{width} * height * bands);
  std::mt19937 rng(7);
  for (uint32_t b = 0; b < bands; ++b) {
    for (uint32_t y = 0; y < height; ++y) {
      uint16_t* row = px.data() + (size_t{b} * height + y) * width;
      for (uint32_t x = 0; x < width; ++x) {
        row[x] =
            static_cast<uint16_t>(base + (x * (b + 1) + y * 3) / divisor + (rng() & noise_mask));
      }
    }
  }
  return px;
}

// A test image, band-sequential, of square tiles that divide it.
struct Image {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bands = 1;
  uint16_t tile = 512;
  size_t sample_bytes = 2;
  int32_t dtype = MAVO_DTYPE_UINT16;
  std::vector<uint8_t> px;

  bool is_float() const { return dtype == MAVO_DTYPE_FLOAT32; }
  size_t bytes() const { return px.size(); }
  uint32_t tiles_x() const { return width / tile; }
  uint32_t tiles_y() const { return height / tile; }
  size_t tile_samples() const { return size_t{tile} * tile; }
  size_t tile_bytes() const { return tile_samples() * sample_bytes; }
  // Frames in storage order: tile position first, band second.
  size_t frame_count() const { return size_t{tiles_x()} * tiles_y() * bands; }
  // Where row r of frame i starts in the band-sequential pixels.
  size_t row_offset(size_t frame, size_t r) const {
    const size_t band = frame % bands, pos = frame / bands;
    const size_t tx = pos % tiles_x(), ty = pos / tiles_x();
    return ((band * height + ty * tile + r) * width + tx * tile) * sample_bytes;
  }
  // Frame i's samples, rows back to back.
  void copy_tile(size_t frame, uint8_t* out) const {
    for (size_t r = 0; r < tile; ++r) {
      std::memcpy(out + r * tile * sample_bytes, px.data() + row_offset(frame, r),
                  tile * sample_bytes);
    }
  }
  // Every frame's samples one after the other, as a raw decode leaves them.
  std::vector<uint8_t> tiled() const {
    std::vector<uint8_t> out(bytes());
    for (size_t i = 0; i < frame_count(); ++i) copy_tile(i, out.data() + i * tile_bytes());
    return out;
  }
};

// Equal samples; float NaNs match any NaN, since some codecs keep no
// payload.
inline bool same_samples(const Image& im, const uint8_t* a, const uint8_t* b, size_t bytes) {
  if (std::memcmp(a, b, bytes) == 0) return true;
  if (!im.is_float()) return false;
  for (size_t i = 0; i < bytes; i += 4) {
    float x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (std::memcmp(&x, &y, 4) != 0 && !(x != x && y != y)) return false;
  }
  return true;
}

// The uint16 multispectral image of the benchmarks.
inline Image multispectral_image(uint32_t width, uint32_t height, uint16_t bands) {
  Image im{"uint16", width, height, bands, 512, 2, MAVO_DTYPE_UINT16, {}};
  const std::vector<uint16_t> px = make_image(width, height, bands, 2000, 16, 31);
  im.px.resize(px.size() * 2);
  std::memcpy(im.px.data(), px.data(), im.px.size());
  return im;
}

// A one-band float32 elevation model in metres: a smooth surface of a few
// waves with fine noise (a few centimetres), NaN in the top-left corner.
inline Image elevation_image(uint32_t width, uint32_t height) {
  Image im{"float32", width, height, 1, 512, 4, MAVO_DTYPE_FLOAT32, {}};
  im.px.resize(size_t{width} * height * 4);
  const double tau = 6.283185307179586;
  auto rows = [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        float v;
        if (x + y < width / 5) {
          v = std::numeric_limits<float>::quiet_NaN();
        } else {
          uint64_t h = (uint64_t{y} << 32 | x) * 0x9E3779B97F4A7C15ull;
          h ^= h >> 29;
          h *= 0xBF58476D1CE4E5B9ull;
          h ^= h >> 32;
          const double noise = static_cast<double>(h & 0xFFFF) / 65536.0 * 0.05;
          v = static_cast<float>(1200 +
                                 600 * std::sin(x * tau / 5000 + 0.3) * std::cos(y * tau / 4100) +
                                 180 * std::sin((0.7 * x + 1.3 * y) * tau / 1500) +
                                 25 * std::cos(x * tau / 400) * std::sin(y * tau / 350) + noise);
        }
        std::memcpy(im.px.data() + (size_t{y} * width + x) * 4, &v, 4);
      }
    }
  };
  std::vector<std::thread> threads;
  const uint32_t n = std::max(1u, std::thread::hardware_concurrency());
  for (uint32_t t = 0; t < n; ++t) {
    threads.emplace_back(rows, height * t / n, height * (t + 1) / n);
  }
  for (auto& t : threads) t.join();
  return im;
}

// Threads that stay up between calls, so that a timed loop over tiles pays
// no thread start and each thread keeps its decoding state warm.
class Team {
 public:
  explicit Team(unsigned helpers) {
    for (unsigned t = 0; t < helpers; ++t) threads_.emplace_back([this] { serve(); });
  }
  ~Team() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // body(i) for i in [0, count), on the helpers and the calling thread.
  void run(size_t count, const std::function<void(size_t)>& body) {
    {
      std::lock_guard lock(mutex_);
      body_ = &body;
      count_ = count;
      next_ = 0;
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    work(body, count);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void work(const std::function<void(size_t)>& body, size_t count) {
    for (size_t i; (i = next_++) < count;) body(i);
  }
  void serve() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(size_t)>* body;
      size_t count;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        body = body_;
        count = count_;
      }
      work(*body, count);
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* body_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// Runs body(i) for i in [0, count) on n threads (the calling thread
// included), a team kept per thread count. Calls come from one thread. The
// teams are never destroyed: die() may end the process from a helper.
inline void parallel_for(size_t count, unsigned n, const std::function<void(size_t)>& body) {
  static auto* teams = new std::vector<std::unique_ptr<Team>>();
  n = std::max(1u, n);
  if (teams->size() < n) teams->resize(n);
  if (!(*teams)[n - 1]) (*teams)[n - 1] = std::make_unique<Team>(n - 1);
  (*teams)[n - 1]->run(count, body);
}

// Tile (tx, ty) of one band of a band-sequential image, rows back to back.
inline void copy_tile(const uint16_t* px, uint32_t width, uint32_t height, uint16_t tile,
                      size_t band, size_t tx, size_t ty, uint16_t* out) {
  for (size_t r = 0; r < tile; ++r) {
    const uint16_t* src = px + (band * height + ty * tile + r) * width + tx * tile;
    std::memcpy(out + r * tile, src, size_t{tile} * 2);
  }
}

// One OpenZL frame (format 24) of count numbers of `width` bytes, through
// the graph that build registers on a fresh compressor.
inline std::vector<uint8_t> compress_numeric(
    const void* data, size_t width, size_t count,
    const std::function<ZL_GraphID(ZL_Compressor*)>& build) {
  ZL_Compressor* c = ZL_Compressor_create();
  ZL_CCtx* cctx = ZL_CCtx_create();
  if (ZL_isError(ZL_Compressor_setParameter(c, ZL_CParam_formatVersion, 24))) {
    die("OpenZL compressor setup failed");
  }
  const ZL_GraphID graph = build(c);
  if (ZL_isError(ZL_Compressor_selectStartingGraphID(c, graph)) ||
      ZL_isError(ZL_CCtx_refCompressor(cctx, c))) {
    die("OpenZL compressor setup failed");
  }
  ZL_TypedRef* ref = ZL_TypedRef_createNumeric(data, width, count);
  std::vector<uint8_t> out(ZL_compressBound(count * width) + 1024);
  const ZL_Report r = ZL_CCtx_compressTypedRef(cctx, out.data(), out.size(), ref);
  if (ZL_isError(r))
    die(std::string("OpenZL compression failed: ") + ZL_CCtx_getErrorContextString(cctx, r));
  out.resize(ZL_validResult(r));
  ZL_TypedRef_free(ref);
  ZL_CCtx_free(cctx);
  ZL_Compressor_free(c);
  return out;
}

// One frame through a standard node and its successor graph.
inline std::vector<uint8_t> compress_node(const void* data, size_t width, size_t count,
                                          ZL_NodeID node, ZL_GraphID successor) {
  return compress_numeric(data, width, count, [&](ZL_Compressor* c) {
    return ZL_Compressor_registerStaticGraph_fromNode1o(c, node, successor);
  });
}

// uint16 samples: zstd, after a delta when asked.
inline std::vector<uint8_t> compress_u16(const uint16_t* data, size_t count, bool delta) {
  if (delta) return compress_node(data, 2, count, ZL_NODE_DELTA_INT, ZL_GRAPH_ZSTD);
  return compress_numeric(data, 2, count, [](ZL_Compressor*) { return ZL_GRAPH_ZSTD; });
}

// Writes a container file of square tiles from frames in storage order and
// returns its header blob.
inline std::vector<uint8_t> write_tiles(const std::string& path, uint32_t width, uint32_t height,
                                        uint16_t tile, uint16_t bands, int32_t dtype,
                                        const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<const uint8_t*> ptrs;
  std::vector<uint64_t> sizes;
  for (const auto& f : frames) {
    ptrs.push_back(f.data());
    sizes.push_back(f.size());
  }
  mavo::WriteDesc desc;
  desc.width = width;
  desc.height = height;
  desc.tile_size = tile;
  desc.samples_per_pixel = bands;
  desc.dtype = dtype;
  auto blob = mavo::write_file(path.c_str(), desc, ptrs.data(), sizes.data(), ptrs.size());
  if (!blob) die("write_file: " + blob.error());
  return std::move(*blob);
}

inline std::vector<uint8_t> write_u16(const std::string& path, uint32_t width, uint32_t height,
                                      uint16_t tile, uint16_t bands,
                                      const std::vector<std::vector<uint8_t>>& frames) {
  return write_tiles(path, width, height, tile, bands, MAVO_DTYPE_UINT16, frames);
}

// Best wall time of reps runs.
inline double seconds_of(const std::function<void()>& body, int reps) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// Best CPU time of the calling thread over reps runs: on a shared machine
// it leaves out the time the thread waits for a core, so it suits
// comparisons of one-thread runs with each other.
inline double cpu_seconds_of(const std::function<void()>& body, int reps) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    body();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    best = std::min(best, static_cast<double>(t1.tv_sec - t0.tv_sec) +
                              static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9);
  }
  return best;
}

// Best seconds per call over several rounds of at least ~50 ms each.
template <class F>
double seconds_per_call(F&& f) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    size_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      f();
      ++calls;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.05);
    best = std::min(best, elapsed / static_cast<double>(calls));
  }
  return best;
}

}  // namespace bench
