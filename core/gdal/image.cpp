/*
 * Opens a raster from a header blob given as an open option and serves window reads from it.
 * Image::Open decodes and checks the blob, opens the data file and sets up bands and an optional
 * thread pool. Image::IRasterIO validates a request and picks one of two routes: read_native
 * decodes straight into the caller's buffer, while read_via_mem decodes whole tiles into a staging
 * buffer and lets a GDAL MEM dataset scale and convert them. Both routes execute their plans
 * through run_plan, as do block reads from Band.
 */
#include "core/gdal/image.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_multiproc.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <memdataset.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/gdal/band.hpp"
#include "core/read/executor.hpp"
#include "core/read/plan.hpp"

namespace mavo {
namespace {

constexpr int k_max_threads = 1024;

// VSILFILE is FILE in older GDAL headers and the handle class in newer ones.
VSIVirtualHandle* as_handle(VSILFILE* fp) { return reinterpret_cast<VSIVirtualHandle*>(fp); }

// Also serves as the deleter of a shared_ptr, which, unlike unique_ptr, calls its deleter for a
// null pointer too; hence the check.
struct HandleCloser {
  void operator()(VSIVirtualHandle* h) const noexcept {
    if (h != nullptr) VSIFCloseL(reinterpret_cast<VSILFILE*>(h));
  }
};

// The staging buffer comes from calloc, so it has to be released with free rather than delete.
struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// A null result means that no pool is used. That is the case when the option is absent, when it is
// 1 or less, and for text without a leading number, which atoi turns into 0. A value of 5000 is
// clamped to 1024.
ThreadPool* choose_pool(CSLConstList options) {
  const char* value = CSLFetchNameValue(options, "NUM_THREADS");
  if (value == nullptr) return nullptr;
  int n = EQUAL(value, "ALL_CPUS") ? CPLGetNumCPUs() : std::atoi(value);
  if (n <= 1) return nullptr;
  if (n > k_max_threads) {
    CPLDebug("MAVO", "NUM_THREADS=%d clamped to %d", n, k_max_threads);
    n = k_max_threads;
  }
  return global_thread_pool(static_cast<unsigned>(n));
}

// Reads a window at full resolution in the file's own sample type. Arguments are not checked here:
// the callers pass a window inside the image and valid band numbers. The spacings are in bytes.
CPLErr read_native(Image& image, int x_off, int y_off, int x_size, int y_size, uint8_t* data,
                   int band_count, const int* band_map, GSpacing pixel_space, GSpacing line_space,
                   GSpacing band_space) {
  const Plan plan = build_plan(image.header, &*image.reader, x_off, y_off, x_size, y_size, data,
                               std::span<const int>(band_map, static_cast<size_t>(band_count)),
                               pixel_space, line_space, band_space);
  return run_plan(image, plan);
}

// Staging of more than this checks the frames first.
constexpr int64_t k_trusted_staging = int64_t{64} << 20;

// A corrupt file can declare tiles far larger than its frames hold: whole
// tiles are staged only for frames whose header announces them. A frame
// that does not, from its first bytes, runs alone into a one-sample copy,
// so that the executor refuses it from its header before anything grows,
// with the tile's own message; one that decodes so has earned its room.
bool frames_announce_tiles(Image& image, int64_t sx, int64_t sy, int64_t ex, int64_t ey,
                           int band_count, const int* band_map) {
  const Header& h = image.header;
  const int64_t tw = h.tile_width;
  const int64_t th = h.tile_height;
  uint8_t head[256];
  // The start is aligned to the tile grid, so each step lands on a tile's origin, and the end is
  // already clipped to the image.
  for (int64_t y = sy; y < ey; y += th) {
    for (int64_t x = sx; x < ex; x += tw) {
      const int64_t cw = std::min(tw, int64_t{h.width} - x);
      const int64_t ch = std::min(th, int64_t{h.height} - y);
      const uint64_t expected = h.bytes_per_sample * static_cast<uint64_t>(cw * ch);
      for (int k = 0; k < band_count; ++k) {
        // The same frame numbering as in Band::IReadBlock, with the 1-based band number reduced by
        // one.
        const uint64_t t =
            (static_cast<uint64_t>(y / th) * h.tiles_x + static_cast<uint64_t>(x / tw)) *
                h.band_count +
            static_cast<uint64_t>(band_map[k] - 1);
        // A frame may be shorter than the probe buffer; reading beyond it would pick up bytes of
        // whatever follows.
        const size_t n = std::min<size_t>(sizeof head, h.tile_sizes[t]);
        if (image.reader->read(h.tile_offsets[t], n, head) == n &&
            frame_announces(head, n, expected)) {
          continue;
        }
        uint8_t sample[16];
        TileTask task;
        task.reader = &*image.reader;
        task.file_offset = h.tile_offsets[t];
        task.compressed_size = h.tile_sizes[t];
        task.row_pitch = static_cast<uint32_t>(cw);
        // The full tile size is still declared, although just one sample is copied out, so the
        // frame is held to what the header promises.
        task.decoded_size = expected;
        task.copy_dst = sample;
        task.cols = 1;
        task.rows = 1;
        task.dst_row_stride = static_cast<int64_t>(h.bytes_per_sample);
        task.dst_col_stride = static_cast<int64_t>(h.bytes_per_sample);
        Plan plan;
        plan.tasks.push_back(task);
        plan.tile_spec = make_tile_spec(h);
        // A frame that decodes after all lets the scan go on to the next; one that does not ends
        // the request before the staging buffer is allocated.
        if (run_plan(image, plan) != CE_None) return false;
      }
    }
  }
  return true;
}

CPLErr read_via_mem(Image& image, int x_off, int y_off, int x_size, int y_size, void* data,
                    int buf_x_size, int buf_y_size, GDALDataType buf_type, int band_count,
                    const int* band_map, GSpacing pixel_space, GSpacing line_space,
                    GSpacing band_space, const GDALRasterIOExtraArg& extra) {
  const Header& h = image.header;
  const int64_t tw = h.tile_width;
  const int64_t th = h.tile_height;
  // Widens the window to whole tiles, then clips it to the image. With tiles of 256 and a width of
  // 1000, columns 300 to 399 become 256 to 511, and columns 800 to 999 become 768 to 999.
  const int64_t sx = (x_off / tw) * tw;
  const int64_t sy = (y_off / th) * th;
  const int64_t ex = std::min((int64_t{x_off} + x_size + tw - 1) / tw * tw, int64_t{h.width});
  const int64_t ey = std::min((int64_t{y_off} + y_size + th - 1) / th * th, int64_t{h.height});
  const int64_t sw = ex - sx;
  const int64_t sh = ey - sy;
  const int64_t bps = static_cast<int64_t>(h.bytes_per_sample);

  // Near the format's limits the staging size no longer fits a byte count.
  int64_t plane = 0;
  int64_t total = 0;
  if (__builtin_mul_overflow(bps * sw, sh, &plane) ||
      __builtin_mul_overflow(plane, int64_t{band_count}, &total) ||
      static_cast<uint64_t>(total) > std::numeric_limits<size_t>::max()) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "mavo: out of memory for staging buffer");
    return CE_Failure;
  }
  if (total > k_trusted_staging &&
      !frames_announce_tiles(image, sx, sy, ex, ey, band_count, band_map)) {
    return CE_Failure;
  }
  // One plane per requested band, one after the other. A band listed twice in the map gets two
  // planes.
  std::unique_ptr<uint8_t, FreeDeleter> staging(
      static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1)));
  if (!staging) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "mavo: out of memory for staging buffer");
    return CE_Failure;
  }

  // Samples are packed without padding: bps bytes between pixels, bps * sw between lines and plane
  // between bands. The casts to int hold because the window was clipped to the image.
  if (read_native(image, static_cast<int>(sx), static_cast<int>(sy), static_cast<int>(sw),
                  static_cast<int>(sh), staging.get(), band_count, band_map, bps, bps * sw,
                  plane) != CE_None) {
    return CE_Failure;
  }

  // Declared after the staging buffer, so the early returns below also destroy the dataset before
  // the memory its bands use.
  std::unique_ptr<MEMDataset> mem(
      MEMDataset::Create("", static_cast<int>(sw), static_cast<int>(sh), 0, GDT_Unknown, nullptr));
  if (!mem) return CE_Failure;
  for (int k = 0; k < band_count; ++k) {
    // Wraps the plane without copying it; FALSE leaves ownership with the staging pointer. MEM
    // band k + 1 stands for band_map[k], so the RasterIO call below needs no band map and passes
    // null.
    GDALRasterBandH band =
        MEMCreateRasterBandEx(mem.get(), k + 1, staging.get() + k * plane,
                              static_cast<GDALDataType>(h.gdal_type), bps, bps * sw, FALSE);
    if (band == nullptr) {
      CPLError(CE_Failure, CPLE_AppDefined, "mavo: MEMCreateRasterBandEx failed for band %d",
               k + 1);
      return CE_Failure;
    }
    mem->AddMEMBand(band);
  }

  // The floating-point window is given in image coordinates and must move with the origin: with sx
  // = 256, an offset of 300.5 becomes 44.5. The change is made on a copy because the caller's
  // argument is const.
  GDALRasterIOExtraArg shifted = extra;
  if (shifted.bFloatingPointWindowValidity) {
    shifted.dfXOff -= static_cast<double>(sx);
    shifted.dfYOff -= static_cast<double>(sy);
  }
  // GDAL does the resampling and type conversion here, from the staged tiles into the caller's
  // buffer and spacings.
  const CPLErr result =
      mem->RasterIO(GF_Read, static_cast<int>(x_off - sx), static_cast<int>(y_off - sy), x_size,
                    y_size, data, buf_x_size, buf_y_size, buf_type, band_count, nullptr,
                    pixel_space, line_space, band_space, &shifted);
  // The bands point into the staging buffer: the dataset goes first.
  mem.reset();
  return result;
}

}  // namespace

// CPL keeps its error state per thread, so an error raised on a pool thread would not reach the
// caller. The executor's recorded failure is therefore raised again on this thread. If the plan
// did not run on the pool, nothing is added here.
CPLErr run_plan(const Image& image, const Plan& plan) {
  const Executor executor(image.pool);
  if (executor.run(plan)) return CE_None;
  if (executor.ran_on_pool) {
    if (!executor.failure.empty()) {
      CPLError(CE_Failure, executor.failure_number, "%s", executor.failure.c_str());
    } else {
      CPLError(CE_Failure, CPLE_AppDefined, "mavo: read failed");
    }
  }
  return CE_Failure;
}

Image::Image() = default;

Image::~Image() = default;

// Decides by the open option alone and does not look at the file, so opens without MAVO_HEADER are
// left to other drivers.
int Image::Identify(GDALOpenInfo* info) {
  return CSLFetchNameValue(info->papszOpenOptions, "MAVO_HEADER") != nullptr ? 1 : 0;
}

// A missing option returns null without an error, while the later failures raise one. The blob is
// checked completely before the data file is opened. The caller owns the returned dataset.
GDALDataset* Image::Open(GDALOpenInfo* info) {
  const char* option = CSLFetchNameValue(info->papszOpenOptions, "MAVO_HEADER");
  if (option == nullptr) return nullptr;
  if (info->eAccess == GA_Update) {
    CPLError(CE_Failure, CPLE_NotSupported, "MAVO is read-only");
    return nullptr;
  }

  // Decoding happens in place, so it works on a copy and leaves the caller's option list
  // unchanged. The result is binary and may contain zero bytes, which is why the returned length
  // is used and not the string's.
  std::string text(option);
  const int decoded = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(text.data()));
  if (decoded < 1) {
    CPLError(CE_Failure, CPLE_AppDefined, "Failed to base64-decode MAVO_HEADER");
    return nullptr;
  }
  auto parsed = parse_blob(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), static_cast<size_t>(decoded)));
  if (!parsed) {
    const std::string_view why = describe(parsed.error());
    CPLError(CE_Failure, CPLE_AppDefined, "MAVO blob invalid: %.*s", static_cast<int>(why.size()),
             why.data());
    return nullptr;
  }
  Header parsed_header = std::move(*parsed);

  // The GDAL we run against may lack the type (GDAL before 3.7 has no Int8).
  if (parsed_header.gdal_type <= 0 || parsed_header.gdal_type >= GDT_TypeCount) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "MAVO: sample type is not exposable through the GDAL driver, use the native read "
             "API");
    return nullptr;
  }
  // FALSE means that zero bands are refused as well.
  if (!GDALCheckBandCount(parsed_header.band_count, FALSE)) {
    CPLError(CE_Failure, CPLE_AppDefined, "MAVO: unreasonable band count %u",
             static_cast<unsigned>(parsed_header.band_count));
    return nullptr;
  }

  VSIVirtualHandle* raw = as_handle(VSIFOpenL(info->pszFilename, "rb"));
  if (raw == nullptr) {
    CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open file: %s", info->pszFilename);
    return nullptr;
  }
  if (auto fits = check_data_fits(parsed_header, raw); !fits) {
    // No owner holds the handle yet, so it has to be closed by hand on this path.
    HandleCloser{}(raw);
    CPLError(CE_Failure, CPLE_AppDefined, "MAVO: %s", fits.error().c_str());
    return nullptr;
  }

  // Should the owner's allocation fail, its constructor closes the handle.
  std::shared_ptr<VSIVirtualHandle> shared(raw, HandleCloser{});

  auto image = std::make_unique<Image>();
  // The header has to be in place before the bands are created, because Band's constructor reads
  // it. The reader gets the raw pointer, and the shared handle stored beside it keeps the file
  // open.
  image->header = std::move(parsed_header);
  image->handle = std::move(shared);
  image->reader.emplace(raw);

  image->nRasterXSize = image->header.width;
  image->nRasterYSize = image->header.height;
  for (int b = 1; b <= image->header.band_count; ++b) {
    // SetBand passes ownership of the band to the dataset. Band numbers start at 1.
    image->SetBand(b, new Band(image.get(), b));
  }
  image->SetDescription(info->pszFilename);
  image->pool = choose_pool(info->papszOpenOptions);
  return image.release();
}

// The checks here are the ones that both read routes rely on, so they must come before the
// dispatch at the end.
CPLErr Image::IRasterIO(GDALRWFlag rw, int x_off, int y_off, int x_size, int y_size, void* data,
                        int buf_x_size, int buf_y_size, GDALDataType buf_type, int band_count,
                        BandMap band_map, GSpacing pixel_space, GSpacing line_space,
                        GSpacing band_space, GDALRasterIOExtraArg* extra) {
  if (rw != GF_Read) {
    CPLError(CE_Failure, CPLE_NotSupported, "mavo: dataset is read-only");
    return CE_Failure;
  }
  if (band_count < 1 || data == nullptr || band_map == nullptr) {
    CPLError(CE_Failure, CPLE_IllegalArg, "mavo: invalid RasterIO arguments");
    return CE_Failure;
  }
  // Band spacing matters from two bands up; Band::IRasterIO passes 0 for its single band.
  if (pixel_space < 1 || line_space < 1 || (band_count >= 2 && band_space <= 0)) {
    CPLError(CE_Failure, CPLE_IllegalArg, "mavo: non-positive buffer spacing is not supported");
    return CE_Failure;
  }
  // The sums are formed in 64 bits, since an offset and a size near the int limit would overflow.
  if (x_off < 0 || y_off < 0 || x_size < 1 || y_size < 1 ||
      int64_t{x_off} + x_size > nRasterXSize || int64_t{y_off} + y_size > nRasterYSize) {
    CPLError(CE_Failure, CPLE_IllegalArg, "mavo: requested window out of bounds");
    return CE_Failure;
  }
  for (int i = 0; i < band_count; ++i) {
    if (band_map[i] < 1 || band_map[i] > header.band_count) {
      CPLError(CE_Failure, CPLE_IllegalArg, "mavo: band %d out of range [1, %u]", band_map[i],
               static_cast<unsigned>(header.band_count));
      return CE_Failure;
    }
  }

  // The direct route needs the same size and the same sample type; anything else requires scaling
  // or conversion.
  if (buf_x_size == x_size && buf_y_size == y_size && buf_type == header.gdal_type) {
    return read_native(*this, x_off, y_off, x_size, y_size, static_cast<uint8_t*>(data), band_count,
                       band_map, pixel_space, line_space, band_space);
  }
  // Callers may pass no extra arguments; the initialised defaults then stand in for them.
  GDALRasterIOExtraArg defaults;
  INIT_RASTERIO_EXTRA_ARG(defaults);
  return read_via_mem(*this, x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size, buf_type,
                      band_count, band_map, pixel_space, line_space, band_space,
                      extra != nullptr ? *extra : defaults);
}

}  // namespace mavo
