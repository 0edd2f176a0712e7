/*
 * Reads one window of one file and keeps a status code per thread beside the returned error text.
 * read_window validates the request, opens the file, checks that its data fits, then builds a plan
 * and runs it with or without a pool. The helpers for validation, opening and pool choice also
 * serve the stack read.
 */
#include "core/read/window_read.hpp"

#include <cpl_vsi.h>

#include <algorithm>
#include <string>

#include "core/read/executor.hpp"
#include "core/read/file_reader.hpp"
#include "core/read/plan.hpp"
#include "core/read/thread_pool.hpp"

namespace mavo {
namespace {

// One value per thread, so a caller must take the status on the same thread that made the read.
thread_local int g_read_status = k_read_refused;

}  // namespace

void set_read_status(int status) noexcept { g_read_status = status; }

int take_read_status() noexcept {
  const int status = g_read_status;
  g_read_status = k_read_refused;
  return status;
}

void FileCloser::operator()(VSIVirtualHandle* handle) const noexcept {
  // GDAL's C interface names the same file object VSILFILE, hence the casts here and in
  // open_for_read.
  if (handle != nullptr) VSIFCloseL(reinterpret_cast<VSILFILE*>(handle));
}

FileHandle open_for_read(const char* path) noexcept {
  FileHandle handle(reinterpret_cast<VSIVirtualHandle*>(VSIFOpenL(path, "rb")));
  // A local directory opens for reading, but every read of it fails.
  VSIStatBufL st;
  // A failed stat does not reject the file: the handle is dropped only when the path is known to
  // be a directory.
  if (handle && VSIStatExL(path, &st, VSI_STAT_NATURE_FLAG) == 0 && VSI_ISDIR(st.st_mode)) {
    handle.reset();
  }
  return handle;
}

Status validate_request(const Header& header, std::span<const int> bands, int y_off, int y_size,
                        int x_off, int x_size) {
  if (bands.empty()) return std::unexpected("no bands selected");
  for (const int band : bands) {
    if (band < 1 || band > header.band_count) {
      return std::unexpected("band " + std::to_string(band) + " out of range [1, " +
                             std::to_string(header.band_count) + "]");
    }
  }
  // The sums are made in 64 bits, since an offset near the int maximum plus a size would overflow.
  // For a width of 100, offset 90 with size 10 passes and offset 91 with size 10 is refused.
  if (y_size < 1 || y_off < 0 || x_off < 0 || x_size < 1 ||
      int64_t{x_off} + x_size > header.width || int64_t{y_off} + y_size > header.height) {
    return std::unexpected("requested window out of bounds");
  }
  return {};
}

bool subbyte_window_refused(const Header& header, int y_off, int y_size, int x_off,
                            int x_size) noexcept {
  const bool whole = y_off == 0 && x_off == 0 && y_size == header.height && x_size == header.width;
  return header.bits_per_sample <= 7 && !whole;
}

ThreadPool* pool_for(int n_threads) {
  // A null pool makes the executor decode on the calling thread. Zero and negative counts end here
  // too, so the cast below sees only 2 to 1024.
  if (n_threads < 2) return nullptr;
  return global_thread_pool(static_cast<unsigned>(std::min(n_threads, 1024)));
}

Status read_window(const char* path, const Header& header, std::span<const int> bands, int y_off,
                   int y_size, int x_off, int x_size, const LayoutPlan& layout, uint8_t* dst,
                   int n_threads) {
  g_read_status = k_read_refused;
  if (path == nullptr) return std::unexpected("path is null");
  if (Status ok = validate_request(header, bands, y_off, y_size, x_off, x_size); !ok) return ok;
  if (subbyte_window_refused(header, y_off, y_size, x_off, x_size)) {
    return std::unexpected(k_subbyte_text);
  }
  FileHandle handle = open_for_read(path);
  if (!handle) return std::unexpected(std::string("could not open: ") + path);
  if (Status fits = check_data_fits(header, handle.get()); !fits) {
    // Overrides the refused status set on entry, so callers can tell a file that fails this check
    // from one that did not open.
    g_read_status = k_read_format;
    return fits;
  }

  FileReader reader(handle.get());
  ThreadPool* pool = pool_for(n_threads);
  const int64_t b = static_cast<int64_t>(header.bytes_per_sample);
  // The layout's element strides are scaled to bytes here, as the plan addresses dst by byte.
  const Plan plan = build_plan(header, &reader, x_off, y_off, x_size, y_size, dst, bands,
                               layout.strides[k_axis_x] * b, layout.strides[k_axis_y] * b,
                               layout.strides[k_axis_b] * b);
  const Executor executor(pool);
  if (executor.run(plan)) {
    g_read_status = 0;
    return {};
  }
  g_read_status = executor.status();
  return std::unexpected(executor.message.empty() ? std::string("read failed") : executor.message);
}

}  // namespace mavo
