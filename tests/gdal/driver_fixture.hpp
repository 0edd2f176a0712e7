// Real container files for the driver tests: deterministic pixels, tiles
// compressed by OpenZL, written by the library's writer, opened through
// GDAL with the blob as the MAVO_HEADER option.
#pragma once

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/format/dtype.hpp"
#include "core/format/header_blob.hpp"
#include "core/gdal/driver.hpp"
#include "core/write/container_writer.hpp"
#include "support/openzl_frames.hpp"

namespace mavo_test {

struct TestFile {
  std::string path;
  std::vector<uint8_t> blob;
  // Source samples, band-sequential, rows of width samples.
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bands = 0;
  size_t bps = 0;

  const uint8_t* sample(int band, int64_t row, int64_t col) const {
    return pixels.data() + ((static_cast<int64_t>(band - 1) * height + row) * width + col) * bps;
  }
};

// A smooth pattern with some noise, different in every band and byte.
inline uint8_t pattern_byte(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(((i / 7) & 0x3f) + (x & 0x0f));
}

inline std::string encode_base64(const std::vector<uint8_t>& bytes) {
  char* text = CPLBase64Encode(static_cast<int>(bytes.size()), bytes.data());
  std::string out(text);
  CPLFree(text);
  return out;
}

// Writes a file of the given geometry; tiles are square (tile x tile).
inline TestFile make_file(const std::string& path, uint32_t width, uint32_t height, uint16_t tile,
                          uint16_t bands, mavo_dtype dtype) {
  TestFile f;
  f.path = path;
  f.width = width;
  f.height = height;
  f.bands = bands;
  f.bps = mavo::dtype_size(dtype);
  f.pixels.resize(static_cast<size_t>(width) * height * bands * f.bps);
  for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = pattern_byte(i);
  if (dtype == MAVO_DTYPE_FLOAT32 || dtype == MAVO_DTYPE_CFLOAT32) {
    // Finite values keep resampling comparisons meaningful.
    for (size_t i = 0; i < f.pixels.size() / 4; ++i) {
      const float v = static_cast<float>(i % 9973) * 0.25f;
      std::memcpy(f.pixels.data() + i * 4, &v, 4);
    }
  } else if (dtype == MAVO_DTYPE_INT8) {
    // Both signs.
    for (auto& v : f.pixels) v = static_cast<uint8_t>(v * 3 + 128);
  } else if (dtype == MAVO_DTYPE_FLOAT64) {
    for (size_t i = 0; i < f.pixels.size() / 8; ++i) {
      const double v = static_cast<double>(i % 10007) * 0.5;
      std::memcpy(f.pixels.data() + i * 8, &v, 8);
    }
  }

  const uint32_t tiles_x = (width + tile - 1) / tile;
  const uint32_t tiles_y = (height + tile - 1) / tile;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> scratch;
  for (uint32_t ty = 0; ty < tiles_y; ++ty) {
    for (uint32_t tx = 0; tx < tiles_x; ++tx) {
      const uint32_t cw = std::min<uint32_t>(width - tx * tile, tile);
      const uint32_t ch = std::min<uint32_t>(height - ty * tile, tile);
      for (int b = 1; b <= bands; ++b) {
        scratch.resize(static_cast<size_t>(cw) * ch * f.bps);
        for (uint32_t r = 0; r < ch; ++r) {
          std::memcpy(scratch.data() + static_cast<size_t>(r) * cw * f.bps,
                      f.sample(b, ty * tile + r, tx * tile), cw * f.bps);
        }
        frames.push_back(compress_numeric(scratch.data(), f.bps, static_cast<size_t>(cw) * ch));
      }
    }
  }
  std::vector<const uint8_t*> ptrs;
  std::vector<uint64_t> sizes;
  for (const auto& fr : frames) {
    ptrs.push_back(fr.data());
    sizes.push_back(fr.size());
  }
  mavo::WriteDesc desc;
  desc.width = width;
  desc.height = height;
  desc.tile_size = tile;
  desc.samples_per_pixel = bands;
  desc.dtype = dtype;
  auto blob = mavo::write_file(path.c_str(), desc, ptrs.data(), sizes.data(), ptrs.size());
  if (!blob)
    ADD_FAILURE() << "write_file: " << blob.error();
  else
    f.blob = std::move(*blob);
  return f;
}

// Ruins one stored frame of an in-memory file past its magic, so that it
// fails to decode.
inline void corrupt_frame(const TestFile& f, uint32_t storage_index, uint8_t mask) {
  auto header = mavo::parse_blob(f.blob);
  ASSERT_TRUE(header);
  vsi_l_offset size = 0;
  GByte* bytes = VSIGetMemFileBuffer(f.path.c_str(), &size, FALSE);
  ASSERT_NE(bytes, nullptr);
  const uint64_t start = header->tile_offsets[storage_index];
  for (uint32_t i = 4; i < header->tile_sizes[storage_index]; ++i) bytes[start + i] ^= mask;
}

// Opens through GDAL's own open path, as an application would.
inline GDALDataset* open_dataset(const std::string& path, const std::string& header_b64,
                                 const char* num_threads = nullptr) {
  mavo::register_driver();
  const char* const drivers[] = {"MAVO", nullptr};
  CPLStringList options;
  options.SetNameValue("MAVO_HEADER", header_b64.c_str());
  if (num_threads != nullptr) options.SetNameValue("NUM_THREADS", num_threads);
  return GDALDataset::Open(path.c_str(), GDAL_OF_RASTER, drivers, options.List(), nullptr);
}

inline GDALDataset* open_file(const TestFile& f, const char* num_threads = nullptr) {
  return open_dataset(f.path, encode_base64(f.blob), num_threads);
}

struct DatasetCloser {
  void operator()(GDALDataset* ds) const {
    if (ds != nullptr) GDALClose(ds);
  }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// 1000 x 700, 256-pixel tiles, three uint16 bands: edge tiles on both sides.
// Shared and never modified.
inline const TestFile& rgb16() {
  static const TestFile f =
      make_file("/vsimem/mavo_gdal/rgb16.tif", 1000, 700, 256, 3, MAVO_DTYPE_UINT16);
  return f;
}

// Failure messages raised on this thread while it lives; debug messages too
// when asked for.
class MessageLog {
 public:
  explicit MessageLog(bool with_debug = false) : with_debug_(with_debug) {
    CPLPushErrorHandlerEx(&MessageLog::handler, this);
  }
  ~MessageLog() { CPLPopErrorHandler(); }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  struct Message {
    CPLErr cls;
    int number;
    std::string text;
  };
  std::vector<Message> messages;

  std::string last() const { return messages.empty() ? std::string() : messages.back().text; }

 private:
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum number, const char* text) {
    auto* self = static_cast<MessageLog*>(CPLGetErrorHandlerUserData());
    if (cls == CE_Debug && !self->with_debug_) return;
    self->messages.push_back({cls, number, text != nullptr ? text : ""});
  }
  bool with_debug_;
};

}  // namespace mavo_test
