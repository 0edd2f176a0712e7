// What the benchmark programs share: their test image, its OpenZL frames,
// the container file written from them, and wall-clock timing.
#pragma once

#include <openzl/codecs/zl_delta.h>
#include <openzl/openzl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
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

// Tile (tx, ty) of one band of a band-sequential image, rows back to back.
inline void copy_tile(const uint16_t* px, uint32_t width, uint32_t height, uint16_t tile,
                      size_t band, size_t tx, size_t ty, uint16_t* out) {
  for (size_t r = 0; r < tile; ++r) {
    const uint16_t* src = px + (band * height + ty * tile + r) * width + tx * tile;
    std::memcpy(out + r * tile, src, size_t{tile} * 2);
  }
}

// One OpenZL frame (format 24) of uint16 samples: zstd, after a delta when
// asked.
inline std::vector<uint8_t> compress_u16(const uint16_t* data, size_t count, bool delta) {
  ZL_Compressor* c = ZL_Compressor_create();
  ZL_CCtx* cctx = ZL_CCtx_create();
  if (ZL_isError(ZL_Compressor_setParameter(c, ZL_CParam_formatVersion, 24))) {
    die("OpenZL compressor setup failed");
  }
  const ZL_GraphID graph =
      delta ? ZL_Compressor_registerStaticGraph_fromNode1o(c, ZL_NODE_DELTA_INT, ZL_GRAPH_ZSTD)
            : ZL_GRAPH_ZSTD;
  if (ZL_isError(ZL_Compressor_selectStartingGraphID(c, graph)) ||
      ZL_isError(ZL_CCtx_refCompressor(cctx, c))) {
    die("OpenZL compressor setup failed");
  }
  ZL_TypedRef* ref = ZL_TypedRef_createNumeric(data, 2, count);
  std::vector<uint8_t> out(ZL_compressBound(count * 2) + 1024);
  const ZL_Report r = ZL_CCtx_compressTypedRef(cctx, out.data(), out.size(), ref);
  if (ZL_isError(r)) die("OpenZL compression failed");
  out.resize(ZL_validResult(r));
  ZL_TypedRef_free(ref);
  ZL_CCtx_free(cctx);
  ZL_Compressor_free(c);
  return out;
}

// Writes a uint16 container file of square tiles from frames in storage
// order and returns its header blob.
inline std::vector<uint8_t> write_u16(const std::string& path, uint32_t width, uint32_t height,
                                      uint16_t tile, uint16_t bands,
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
  desc.dtype = MAVO_DTYPE_UINT16;
  auto blob = mavo::write_file(path.c_str(), desc, ptrs.data(), sizes.data(), ptrs.size());
  if (!blob) die("write_file: " + blob.error());
  return std::move(*blob);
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
