// Driver reads against the C interface's reads of the same pixels.
//
//   driver_bench [work dir] [repetitions]
//
// Writes a 4-band uint16 image (512 x 512 tiles) into the work directory and
// prints, at 1 and 2 threads, the driver's dataset RasterIO of the whole
// image and of one tile next to mavo_read of the same window, and the
// whole image read block by block through GDAL's block cache.
#include <gdal_priv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/capi/mavo.h"
#include "core/gdal/driver.hpp"

namespace {

using bench::die;

// Measures how much a GDAL driver adds on top of the C reader for the same pixels. main writes a
// tiled image, hands its header blob to both sides, parsed for mavo_read and as base64 text for
// the driver, and times them in pairs through best_of. Whole-image and single-tile reads run at 1
// and 2 threads, block-by-block reads at 1. Both sides fill one shared buffer, whose contents are
// not compared. The verdict on the targets is printed and does not change the exit status.
constexpr uint32_t k_side = 4096;
constexpr uint16_t k_tile = 512;
constexpr uint16_t k_bands = 4;

std::vector<uint8_t> write_image(const std::string& path) {
  const std::vector<uint16_t> px = bench::make_image(k_side, k_side, k_bands, 1000, 8, 15);
  const uint32_t tiles = k_side / k_tile;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint16_t> tile(static_cast<size_t>(k_tile) * k_tile);
  for (uint32_t ty = 0; ty < tiles; ++ty) {
    for (uint32_t tx = 0; tx < tiles; ++tx) {
      // Band is the innermost loop because frames are stored by tile position first. With 8 tiles
      // per row, tx = 3, ty = 2 and b = 1 give frame (2 * 8 + 3) * 4 + 1 = 77.
      for (uint32_t b = 0; b < k_bands; ++b) {
        bench::copy_tile(px.data(), k_side, k_side, k_tile, b, tx, ty, tile.data());
        frames.push_back(bench::compress_u16(tile.data(), tile.size(), false));
      }
    }
  }
  return bench::write_u16(path, k_side, k_side, k_tile, k_bands, frames);
}

// Best wall times of a baseline and a contender, run alternately so that
// both see the same machine load. After one warm-up run of each (scratch
// buffers, pool, page cache).
std::pair<double, double> best_of(int reps, const std::function<void()>& baseline,
                                  const std::function<void()>& contender) {
  baseline();
  contender();
  double a = 1e30;
  double b = 1e30;
  for (int i = 0; i < reps; ++i) {
    // One run of each per round, so a burst of load does not fall on one side alone.
    a = std::min(a, bench::seconds_of(baseline, 1));
    b = std::min(b, bench::seconds_of(contender, 1));
  }
  return {a, b};
}

// The caller owns the dataset and must close it. The thread count is an open option, so another
// count needs another dataset.
GDALDataset* open(const std::string& path, const std::string& b64, int threads) {
  CPLStringList options;
  options.SetNameValue("MAVO_HEADER", b64.c_str());
  options.SetNameValue("NUM_THREADS", std::to_string(threads).c_str());
  // Limits the open to this driver; otherwise another one that recognises the .tif file could take
  // it and be timed instead.
  const char* const drivers[] = {"MAVO", nullptr};
  auto* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER, drivers, options.List(), nullptr);
  if (ds == nullptr) die("GDAL could not open " + path + ": " + CPLGetLastErrorMsg());
  return ds;
}

void print_row(const char* what, double seconds, double bytes, double baseline) {
  // The last column is relative speed: a C read of 90 ms against 100 ms prints 0.90 x.
  std::printf("  %-44s %9.3f ms %9.1f MB/s   %5.2f x C read\n", what, seconds * 1e3,
              bytes / seconds / 1e6, baseline / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  // Text that is not a number parses as 0 and is raised to 1, so the loops run at least once.
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string path = dir + "/mavo_driver_bench.tif";

  std::printf("writing %u x %u x %u uint16 (%u-pixel tiles) to %s\n", k_side, k_side, k_bands,
              k_tile, path.c_str());
  const std::vector<uint8_t> blob = write_image(path);
  char* b64_text = CPLBase64Encode(static_cast<int>(blob.size()), blob.data());
  // Copied so that the buffer GDAL allocated can go back through CPLFree at once.
  const std::string b64 = b64_text;
  CPLFree(b64_text);

  mavo_spec* spec = nullptr;
  if (mavo_spec_parse(blob.data(), blob.size(), &spec) != MAVO_OK) die("mavo_spec_parse");
  // Has to come before the first open(), which looks the driver up by name.
  mavo::register_driver();

  const size_t whole_bytes = static_cast<size_t>(k_side) * k_side * k_bands * 2;
  const size_t tile_bytes = static_cast<size_t>(k_tile) * k_tile * 2;
  std::vector<uint8_t> buf(whole_bytes);
  int all_bands[k_bands];
  // GDAL counts bands from 1.
  for (int b = 0; b < k_bands; ++b) all_bands[b] = b + 1;
  // An interior tile of band 2.
  const int tx = 3 * k_tile;
  const int ty = 2 * k_tile;
  int band_two = 2;

  bool met = true;
  for (int threads : {1, 2}) {
    std::printf("\n%d thread%s\n", threads, threads == 1 ? "" : "s");
    GDALDataset* ds = open(path, b64, threads);

    const auto c_whole_read = [&] {
      if (mavo_read(path.c_str(), spec, nullptr, 0, 0, k_side, 0, k_side, nullptr, threads,
                    buf.data(), buf.size()) != MAVO_OK) {
        die(std::string("mavo_read: ") + mavo_last_error());
      }
    };
    const auto [c_whole, gdal_whole] = best_of(reps, c_whole_read, [&] {
      // The three zero spacings let GDAL assume tightly packed pixels, lines and bands, so the
      // bands land one after the other in buf.
      if (ds->RasterIO(GF_Read, 0, 0, k_side, k_side, buf.data(), k_side, k_side, GDT_UInt16,
                       k_bands, all_bands, 0, 0, 0, nullptr) != CE_None) {
        die("dataset RasterIO failed");
      }
    });
    const auto c_tile_read = [&] {
      // Rows come first here and columns second, while RasterIO below takes x before y. Both
      // describe the same window.
      if (mavo_read(path.c_str(), spec, &band_two, 1, ty, k_tile, tx, k_tile, nullptr, threads,
                    buf.data(), tile_bytes) != MAVO_OK) {
        die(std::string("mavo_read: ") + mavo_last_error());
      }
    };
    // A tile is 1/256 of the image's bytes, so many more repetitions are affordable and help the
    // minimum settle.
    const auto [c_tile, gdal_tile] = best_of(reps * 20, c_tile_read, [&] {
      if (ds->RasterIO(GF_Read, tx, ty, k_tile, k_tile, buf.data(), k_tile, k_tile, GDT_UInt16, 1,
                       &band_two, 0, 0, 0, nullptr) != CE_None) {
        die("dataset RasterIO failed");
      }
    });

    std::printf("  %-44s %9.3f ms %9.1f MB/s\n", "mavo_read, whole image", c_whole * 1e3,
                whole_bytes / c_whole / 1e6);
    print_row("driver dataset RasterIO, whole image", gdal_whole, whole_bytes, c_whole);
    std::printf("  %-44s %9.3f ms %9.1f MB/s\n", "mavo_read, one tile", c_tile * 1e3,
                tile_bytes / c_tile / 1e6);
    print_row("driver dataset RasterIO, one tile", gdal_tile, tile_bytes, c_tile);
    // The same test as a printed ratio of at least 0.90: with 90 ms for the C read, 100 ms passes
    // and 101 ms does not. One miss at either thread count keeps met false.
    met = met && gdal_whole * 0.9 <= c_whole && gdal_tile * 0.9 <= c_tile;

    if (threads == 1) {
      // Blocks always decode on the calling thread: compare with a 1-thread read.
      const auto [c_again, blocks] = best_of(reps, c_whole_read, [&] {
        // Drops the blocks cached by the previous repetition; otherwise later rounds could be
        // served from memory without decoding.
        ds->FlushCache(false);
        for (int b = 1; b <= k_bands; ++b) {
          GDALRasterBand* band = ds->GetRasterBand(b);
          for (uint32_t by = 0; by < k_side / k_tile; ++by) {
            for (uint32_t bx = 0; bx < k_side / k_tile; ++bx) {
              GDALRasterBlock* block =
                  band->GetLockedBlockRef(static_cast<int>(bx), static_cast<int>(by));
              if (block == nullptr) die("block read failed");
              // GetLockedBlockRef returns the block pinned. Each lock must be released, or the
              // cache could not evict the block.
              block->DropLock();
            }
          }
        }
      });
      print_row("block cache, whole image", blocks, whole_bytes, c_again);
      met = met && blocks * 0.8 <= c_again;
    }
    GDALClose(ds);
  }
  std::printf("\ntargets (fast path >= 0.90 x, block cache >= 0.80 x the C read): %s\n",
              met ? "met" : "NOT met");

  mavo_spec_destroy(spec);
  VSIUnlink(path.c_str());
  return 0;
}
