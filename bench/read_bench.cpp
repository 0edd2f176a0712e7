// The tile read engine against its floor and against GDAL.
//
//   read_bench [work dir] [repetitions]
//
// Writes a 256 MiB image (uint16, 4 bands, 8192 x 4096, 512 x 512 tiles of
// smooth data with noise, delta + zstd frames) into the work directory (a
// fresh folder under /tmp by default) and prints, best of the repetitions:
//   - raw ZL_DCtx_decompressTyped of every frame from memory, one thread
//     (the floor),
//   - mavo_read of the whole image at 1 and 2 threads,
//   - one-tile window reads against one tile's raw decode,
//   - GDAL's GTiff driver reading the same pixels stored with ZSTD,
// with the ratios between them and the C++ heap allocations of a warm read.
// The files are read from the page cache after the first pass.
#include <gdal_priv.h>
#include <openzl/openzl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/capi/mavo.h"

namespace {

using bench::die;
using bench::seconds_of;

constexpr uint32_t k_width = 8192;
constexpr uint32_t k_height = 4096;
constexpr uint16_t k_tile = 512;
constexpr uint16_t k_bands = 4;
constexpr uint32_t k_tiles_x = k_width / k_tile;
constexpr uint32_t k_tiles_y = k_height / k_tile;
constexpr size_t k_tile_samples = size_t{k_tile} * k_tile;
constexpr size_t k_image_bytes = size_t{k_width} * k_height * k_bands * 2;

std::atomic<uint64_t> g_allocations{0};

// Frames in storage order (tile position first, band second).
std::vector<std::vector<uint8_t>> make_frames(const std::vector<uint16_t>& px) {
  const size_t count = size_t{k_tiles_x} * k_tiles_y * k_bands;
  std::vector<std::vector<uint8_t>> frames(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<uint16_t> tile(k_tile_samples);
    for (size_t i; (i = next++) < count;) {
      const size_t pos = i / k_bands;
      bench::copy_tile(px.data(), k_width, k_height, k_tile, i % k_bands, pos % k_tiles_x,
                       pos / k_tiles_x, tile.data());
      frames[i] = bench::compress_u16(tile.data(), k_tile_samples, true);
    }
  };
  std::vector<std::thread> threads;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return frames;
}

void write_gtiff(const std::string& path, const std::vector<uint16_t>& px) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (drv == nullptr) die("no GTiff driver");
  const char* options[] = {"TILED=YES",   "BLOCKXSIZE=512",  "BLOCKYSIZE=512", "COMPRESS=ZSTD",
                           "PREDICTOR=2", "INTERLEAVE=BAND", "BIGTIFF=YES",    nullptr};
  GDALDataset* ds = drv->Create(path.c_str(), k_width, k_height, k_bands, GDT_UInt16,
                                const_cast<char**>(options));
  if (ds == nullptr) die("cannot create " + path);
  if (ds->RasterIO(GF_Write, 0, 0, k_width, k_height, const_cast<uint16_t*>(px.data()), k_width,
                   k_height, GDT_UInt16, k_bands, nullptr, 2, 2 * k_width,
                   size_t{2} * k_width * k_height, nullptr) != CE_None) {
    die("cannot write " + path);
  }
  GDALClose(ds);
}

uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace

// Counts the C++ heap allocations of the whole process.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/mavo_read_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir = tmpl;
  }
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  GDALAllRegister();

  std::printf("read_bench: %u x %u, %u bands uint16, %u x %u tiles, %.0f MiB decoded, in %s\n",
              k_width, k_height, k_bands, k_tile, k_tile, k_image_bytes / 1048576.0, dir.c_str());
  const std::vector<uint16_t> px = bench::make_image(k_width, k_height, k_bands, 2000, 16, 31);
  const auto frames = make_frames(px);
  const std::string mavo_path = dir + "/image.mavo.tif";
  const std::string gtiff_path = dir + "/image.zstd.tif";

  uint64_t compressed = 0;
  for (const auto& f : frames) compressed += f.size();
  const std::vector<uint8_t> blob =
      bench::write_u16(mavo_path, k_width, k_height, k_tile, k_bands, frames);
  mavo_spec* spec = nullptr;
  if (mavo_spec_parse(blob.data(), blob.size(), &spec) != MAVO_OK) die("spec");
  write_gtiff(gtiff_path, px);
  std::printf("frames: %zu, %.1f%% of raw; GTiff ZSTD file %.1f%% of raw\n\n", frames.size(),
              100.0 * compressed / k_image_bytes, 100.0 * file_size(gtiff_path) / k_image_bytes);

  std::vector<uint8_t> dst(k_image_bytes);
  auto check = [&](const char* what) {
    if (std::memcmp(dst.data(), px.data(), k_image_bytes) != 0)
      die(std::string(what) + ": wrong pixels");
  };

  // The floor: every frame decoded from memory, one thread, tile after tile
  // into one buffer of the image's size.
  ZL_DCtx* dctx = ZL_DCtx_create();
  auto raw_pass = [&] {
    for (size_t i = 0; i < frames.size(); ++i) {
      const size_t b = i % k_bands, pos = i / k_bands;
      uint8_t* out = dst.data() + (b * k_tiles_x * k_tiles_y + pos) * k_tile_samples * 2;
      ZL_OutputInfo info{};
      if (ZL_isError(ZL_DCtx_decompressTyped(dctx, &info, out, k_tile_samples * 2, frames[i].data(),
                                             frames[i].size()))) {
        die("raw decode failed");
      }
    }
  };
  auto whole = [&](int threads) {
    const int st = mavo_read(mavo_path.c_str(), spec, nullptr, 0, 0, k_height, 0, k_width, "b y x",
                             threads, dst.data(), dst.size());
    if (st != MAVO_OK) die(std::string("mavo_read: ") + mavo_last_error());
  };
  raw_pass();
  whole(1);
  check("mavo_read 1 thread");
  const uint64_t before = g_allocations.load();
  whole(1);
  const uint64_t allocations = g_allocations.load() - before;
  whole(2);  // builds the pool with two workers
  check("mavo_read 2 threads");
  // The same pixels as one window per tile column: each band-major column
  // has the decoded layout, so every tile decodes in place.
  std::vector<uint8_t> column(size_t{k_tile} * k_height * k_bands * 2);
  auto columns = [&] {
    for (uint32_t tx = 0; tx < k_tiles_x; ++tx) {
      const int st = mavo_read(mavo_path.c_str(), spec, nullptr, 0, 0, k_height, tx * k_tile,
                               k_tile, "b y x", 1, column.data(), column.size());
      if (st != MAVO_OK) die(std::string("mavo_read column: ") + mavo_last_error());
    }
  };
  // Pixel-interleaved, as array libraries often want it.
  auto interleaved = [&] {
    const int st = mavo_read(mavo_path.c_str(), spec, nullptr, 0, 0, k_height, 0, k_width, "y x b",
                             1, dst.data(), dst.size());
    if (st != MAVO_OK) die(std::string("mavo_read y x b: ") + mavo_last_error());
  };
  // Interleaved, so that a busy machine slows them all alike.
  double raw = 1e30, one = 1e30, two = 1e30, direct = 1e30, hwc = 1e30;
  for (int i = 0; i < reps; ++i) {
    raw = std::min(raw, seconds_of(raw_pass, 1));
    one = std::min(one, seconds_of([&] { whole(1); }, 1));
    two = std::min(two, seconds_of([&] { whole(2); }, 1));
    direct = std::min(direct, seconds_of(columns, 1));
    hwc = std::min(hwc, seconds_of(interleaved, 1));
  }

  // One tile: band 1 of tile (3, 5), aligned to the grid, against that
  // frame's raw decode; and a tile-sized window straddling four tiles.
  const size_t tile_index = (3 * k_tiles_x + 5) * k_bands;
  std::vector<uint16_t> one_tile(k_tile_samples);
  const int tile_reps = reps * 40;
  const double raw_tile = seconds_of(
      [&] {
        ZL_OutputInfo info{};
        if (ZL_isError(ZL_DCtx_decompressTyped(dctx, &info, one_tile.data(), k_tile_samples * 2,
                                               frames[tile_index].data(),
                                               frames[tile_index].size()))) {
          die("raw tile decode failed");
        }
      },
      tile_reps);
  const int band1[] = {1};
  auto tile_read = [&](int y, int x) {
    const int st = mavo_read(mavo_path.c_str(), spec, band1, 1, y, k_tile, x, k_tile, nullptr, 1,
                             one_tile.data(), k_tile_samples * 2);
    if (st != MAVO_OK) die(std::string("mavo_read tile: ") + mavo_last_error());
  };
  const double aligned = seconds_of([&] { tile_read(3 * k_tile, 5 * k_tile); }, tile_reps);
  const double straddling =
      seconds_of([&] { tile_read(3 * k_tile + 256, 5 * k_tile + 256); }, tile_reps);

  // GDAL's GTiff driver on one thread (its multi-threaded decoding of
  // separate planes is broken in GDAL 3.6), ZSTD with horizontal predictor,
  // into the same band-major buffer.
  auto gtiff = [&] {
    GDALDataset* ds = GDALDataset::Open(gtiff_path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    if (ds == nullptr) die("cannot open " + gtiff_path);
    if (ds->RasterIO(GF_Read, 0, 0, k_width, k_height, dst.data(), k_width, k_height, GDT_UInt16,
                     k_bands, nullptr, 2, 2 * k_width, size_t{2} * k_width * k_height,
                     nullptr) != CE_None) {
      die("GTiff read failed");
    }
    GDALClose(ds);
  };
  gtiff();
  check("GTiff");
  const double gtiff_one = seconds_of(gtiff, reps);

  const double mib = k_image_bytes / 1048576.0;
  auto line = [&](const char* what, double s) {
    std::printf("  %-46s %9.2f ms  %7.0f MiB/s\n", what, s * 1e3, mib / s);
  };
  std::printf("whole image (%zu tiles), best of %d:\n", frames.size(), reps);
  line("raw ZL_DCtx_decompressTyped, 1 thread (floor)", raw);
  line("mavo_read, 1 thread", one);
  line("mavo_read, 2 threads", two);
  line("mavo_read by tile columns (in place), 1 thread", direct);
  line("mavo_read \"y x b\" (pixel-interleaved), 1 thread", hwc);
  line("GDAL GTiff ZSTD, 1 thread", gtiff_one);
  std::printf("one 512 x 512 tile, best of %d:\n", tile_reps);
  std::printf("  %-46s %9.1f us\n", "raw decode of its frame", raw_tile * 1e6);
  std::printf("  %-46s %9.1f us\n", "mavo_read, aligned window", aligned * 1e6);
  std::printf("  %-46s %9.1f us\n", "mavo_read, window over 4 tiles", straddling * 1e6);
  std::printf("C++ heap allocations in a warm 1-thread whole-image read: %llu (%zu tiles)\n\n",
              static_cast<unsigned long long>(allocations), frames.size());

  std::printf("ratios (target):\n");
  std::printf("  mavo_read 1 thread / raw decode speed   %5.3f  (>= 0.95)\n", raw / one);
  std::printf("  mavo_read 2 threads / 1 thread speed    %5.3f  (>= 1.80)\n", one / two);
  std::printf("  one-tile read / one tile raw decode     %5.3f  (<= 1.10)\n", aligned / raw_tile);
  std::printf("  mavo_read / GTiff ZSTD speed, 1 thread  %5.3f\n", gtiff_one / one);

  ZL_DCtx_free(dctx);
  mavo_spec_destroy(spec);
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
