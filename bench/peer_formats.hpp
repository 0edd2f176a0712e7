// The stores the benchmark compares against, each written and read the
// fastest way its library offers: GDAL's GTiff and Zarr drivers, and the
// Zarr store's Blosc chunks decoded from memory by libblosc.
#pragma once

#include <blosc.h>
#include <cpl_conv.h>
#include <gdal_priv.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"

namespace bench {

// What GDAL reports while the benchmark reads: counted, the first text kept.
struct GdalErrors {
  std::atomic<uint64_t> count{0};
  std::mutex mutex;
  std::string first;
};

inline GdalErrors& gdal_errors() {
  static GdalErrors e;
  return e;
}

inline void count_gdal_error(CPLErr, CPLErrorNum, const char* msg) {
  GdalErrors& e = gdal_errors();
  if (e.count++ == 0) {
    std::lock_guard lock(e.mutex);
    e.first = msg ? msg : "";
  }
}

inline GDALDataType gdal_type(const Image& im) { return im.is_float() ? GDT_Float32 : GDT_UInt16; }

inline uint64_t tree_size(const std::string& path) {
  if (!std::filesystem::is_directory(path)) return std::filesystem::file_size(path);
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Creates path with a GDAL driver and writes the whole image in one call.
inline void gdal_write(const char* driver, const std::string& path, const Image& im,
                       const std::vector<std::string>& options) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName(driver);
  if (drv == nullptr) die(std::string("no GDAL driver ") + driver);
  std::vector<const char*> opts;
  for (const auto& o : options) opts.push_back(o.c_str());
  opts.push_back(nullptr);
  GDALDataset* ds =
      drv->Create(path.c_str(), static_cast<int>(im.width), static_cast<int>(im.height), im.bands,
                  gdal_type(im), const_cast<char**>(opts.data()));
  if (ds == nullptr) die("cannot create " + path);
  const auto sb = static_cast<GSpacing>(im.sample_bytes);
  if (ds->RasterIO(GF_Write, 0, 0, static_cast<int>(im.width), static_cast<int>(im.height),
                   const_cast<uint8_t*>(im.px.data()), static_cast<int>(im.width),
                   static_cast<int>(im.height), gdal_type(im), im.bands, nullptr, sb, sb * im.width,
                   sb * im.width * im.height, nullptr) != CE_None) {
    die("cannot write " + path);
  }
  GDALClose(ds);
}

// A tiled GeoTIFF of 512 x 512 tiles with the given compression options,
// pixel-interleaved unless they say otherwise. Compressed on two threads:
// GDAL sizes its global thread pool by the largest count asked for, and a
// bigger pool would let the 2-thread reads of this process decode on more.
inline void write_gtiff(const std::string& path, const Image& im,
                        std::vector<std::string> options) {
  for (const char* o :
       {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "BIGTIFF=IF_SAFER", "NUM_THREADS=2"}) {
    options.emplace_back(o);
  }
  if (!std::any_of(options.begin(), options.end(),
                   [](const std::string& o) { return o.starts_with("INTERLEAVE="); })) {
    options.emplace_back("INTERLEAVE=PIXEL");
  }
  gdal_write("GTiff", path, im, options);
}

// Zarr v2, one array per band of 512 x 512 chunks, Blosc with byte shuffle.
inline void write_zarr(const std::string& path, const Image& im, const char* cname) {
  gdal_write("Zarr", path, im,
             {"FORMAT=ZARR_V2", "COMPRESS=BLOSC", std::string("BLOSC_CNAME=") + cname,
              "BLOSC_SHUFFLE=BYTE", "BLOCKSIZE=512,512"});
}

// GTiff takes its decoding threads as an open option; the Zarr driver
// knows only the configuration option.
inline GDALDataset* gdal_open(const std::string& path, int threads) {
  const std::string n = std::to_string(threads);
  CPLSetConfigOption("GDAL_NUM_THREADS", n.c_str());
  const std::string oo = "NUM_THREADS=" + n;
  const char* open_options[] = {path.ends_with(".tif") ? oo.c_str() : nullptr, nullptr};
  auto* ds = static_cast<GDALDataset*>(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, open_options, nullptr));
  if (ds == nullptr) die("cannot open " + path);
  return ds;
}

// The whole image band-major into dst: one dataset RasterIO, GDAL's
// decoding threads (GTiff: NUM_THREADS) at the given count. Opened anew each
// time, so that GDAL's block cache holds nothing of the previous read.
inline void gdal_read(const std::string& path, const Image& im, int threads, uint8_t* dst) {
  GDALDataset* ds = gdal_open(path, threads);
  const auto sb = static_cast<GSpacing>(im.sample_bytes);
  const size_t plane = im.sample_bytes * im.width * im.height;
  if (ds->GetRasterCount() == im.bands) {
    if (ds->RasterIO(GF_Read, 0, 0, static_cast<int>(im.width), static_cast<int>(im.height), dst,
                     static_cast<int>(im.width), static_cast<int>(im.height), gdal_type(im),
                     im.bands, nullptr, sb, sb * im.width, static_cast<GSpacing>(plane),
                     nullptr) != CE_None) {
      die("GDAL read of " + path + " failed");
    }
    GDALClose(ds);
    return;
  }
  // GDAL's Zarr driver stores a multi-band image as one array per band.
  GDALClose(ds);
  for (uint16_t b = 0; b < im.bands; ++b) {
    const std::string sub = "ZARR:\"" + path + "\":/Band" + std::to_string(b + 1);
    GDALDataset* band = gdal_open(sub, threads);
    if (band->RasterIO(GF_Read, 0, 0, static_cast<int>(im.width), static_cast<int>(im.height),
                       dst + b * plane, static_cast<int>(im.width), static_cast<int>(im.height),
                       gdal_type(im), 1, nullptr, sb, sb * im.width, static_cast<GSpacing>(plane),
                       nullptr) != CE_None) {
      die("GDAL read of " + sub + " failed");
    }
    GDALClose(band);
  }
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The chunks of a Zarr store that write_zarr made, in the image's frame
// order.
inline std::vector<std::vector<uint8_t>> zarr_chunks(const std::string& path, const Image& im) {
  std::vector<std::vector<uint8_t>> chunks(im.frame_count());
  size_t found = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    unsigned ty = 0, tx = 0, band = 1;
    char tail = 0;
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || std::sscanf(name.c_str(), "%u.%u%c", &ty, &tx, &tail) != 2) {
      continue;
    }
    std::sscanf(e.path().parent_path().filename().string().c_str(), "Band%u", &band);
    if (ty >= im.tiles_y() || tx >= im.tiles_x() || band < 1 || band > im.bands) {
      die("unexpected Zarr chunk " + e.path().string());
    }
    chunks[(size_t{ty} * im.tiles_x() + tx) * im.bands + band - 1] = file_bytes(e.path());
    ++found;
  }
  if (found != chunks.size()) die("missing Zarr chunks in " + path);
  return chunks;
}

// Every chunk decoded by libblosc (one internal thread each) into its tile
// of dst, tile after tile, on `threads` threads.
inline void blosc_decode(const std::vector<std::vector<uint8_t>>& chunks, const Image& im,
                         unsigned threads, uint8_t* dst) {
  parallel_for(chunks.size(), threads, [&](size_t i) {
    const int n =
        blosc_decompress_ctx(chunks[i].data(), dst + i * im.tile_bytes(), im.tile_bytes(), 1);
    if (n != static_cast<int>(im.tile_bytes())) die("blosc decode failed");
  });
}

}  // namespace bench
