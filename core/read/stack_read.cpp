/*
 * Turns one window request over several files into a single list of tile tasks and runs it once.
 * Headers are compared with the first one, so bounds and bands are then validated against that
 * header alone. Each selected file gets an open handle, a reader and its own plan, whose tasks are
 * appended to the combined plan. Tasks hold pointers to the readers, which use the raw handles, so
 * both containers must outlive the run. The thread's read status is set along every outcome.
 */
#include "core/read/stack_read.hpp"

#include <deque>
#include <string>
#include <vector>

#include "core/read/executor.hpp"
#include "core/read/file_reader.hpp"
#include "core/read/plan.hpp"
#include "core/read/thread_pool.hpp"
#include "core/read/window_read.hpp"

namespace mavo {
namespace {

// The first difference from the stack's first file, or null.
const char* mismatch(const Header& first, const Header& h) {
  // Each text starts with a colon because the caller puts "image N" in front of it, as in "image
  // 3: dtype mismatch".
  if (h.width != first.width || h.height != first.height) return ": image size mismatch";
  if (h.tile_width != first.tile_width || h.tile_height != first.tile_height) {
    return ": tile size mismatch";
  }
  if (h.band_count != first.band_count) return ": band count mismatch";
  if (h.dtype != first.dtype) return ": dtype mismatch";
  return nullptr;
}

}  // namespace

Status read_stack(std::span<const char* const> paths, std::span<const Header* const> headers,
                  std::span<const int> n_index, std::span<const int> bands, int y_off, int y_size,
                  int x_off, int x_size, const LayoutPlan& layout, uint8_t* dst, int n_threads) {
  // Set first, so that each refusal below can return without touching the status again.
  set_read_status(k_read_refused);
  if (paths.empty() || headers.size() != paths.size()) {
    return std::unexpected("paths and headers must be non-empty and the same length");
  }
  const size_t count = paths.size();
  for (size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) return std::unexpected("null path at index " + std::to_string(i + 1));
    if (headers[i] == nullptr) {
      return std::unexpected("null spec at index " + std::to_string(i + 1));
    }
  }
  const Header& first = *headers[0];
  // All listed headers are compared, including those of files that n_index does not select.
  for (size_t i = 1; i < count; ++i) {
    if (const char* what = mismatch(first, *headers[i])) {
      return std::unexpected("image " + std::to_string(i + 1) + what);
    }
  }
  if (n_index.empty()) return std::unexpected("no images selected");
  for (const int v : n_index) {
    if (v < 1 || static_cast<size_t>(v) > count) {
      return std::unexpected("n=" + std::to_string(v) + " out of range [1, " +
                             std::to_string(count) + "]");
    }
  }
  if (Status ok = validate_request(first, bands, y_off, y_size, x_off, x_size); !ok) return ok;
  if (subbyte_window_refused(first, y_off, y_size, x_off, x_size)) {
    return std::unexpected(k_subbyte_text);
  }

  ThreadPool* pool = pool_for(n_threads);
  const int64_t b = static_cast<int64_t>(first.bytes_per_sample);
  // Layout strides count elements, while the plan takes bytes: a stride of 3 with 2-byte samples
  // becomes 6.
  const int64_t x_stride = layout.strides[k_axis_x] * b;
  const int64_t y_stride = layout.strides[k_axis_y] * b;
  const int64_t band_stride = layout.strides[k_axis_b] * b;
  const int64_t image_stride = layout.strides[k_axis_n] * b;

  // Declared before the readers and the plan so that the handles close last.
  std::vector<FileHandle> handles;
  handles.reserve(n_index.size());
  std::deque<FileReader> readers;  // elements never move: tasks point to them
  Plan combined;
  combined.tile_spec = make_tile_spec(first);

  for (size_t j = 0; j < n_index.size(); ++j) {
    const int v = n_index[j];
    const Header& h = *headers[v - 1];
    FileHandle handle = open_for_read(paths[v - 1]);
    if (!handle) return std::unexpected(std::string("could not open: ") + paths[v - 1]);
    // An early return here lets the vector close the files already opened; no tile has been
    // decoded and dst is untouched by this function.
    if (Status fits = check_data_fits(h, handle.get()); !fits) {
      set_read_status(k_read_format);
      return std::unexpected("image " + std::to_string(v) + ": " + fits.error());
    }
    // The reader gets the raw pointer before the handle is moved. Moving a unique_ptr leaves that
    // pointer unchanged, so the reader stays valid.
    FileReader& reader = readers.emplace_back(handle.get());
    handles.push_back(std::move(handle));
    // The position on the n axis is j, the place in n_index, not the file number. With n_index {3,
    // 1} and an image stride of 600 bytes, file 3 lands at dst and file 1 at dst + 600.
    uint8_t* image_dst = reinterpret_cast<uint8_t*>(reinterpret_cast<intptr_t>(dst) +
                                                    static_cast<int64_t>(j) * image_stride);
    Plan plan = build_plan(h, &reader, x_off, y_off, x_size, y_size, image_dst, bands, x_stride,
                           y_stride, band_stride);
    // Every chosen file has the same geometry, hence the same task count.
    if (j == 0) combined.tasks.reserve(plan.tasks.size() * n_index.size());
    for (TileTask& task : plan.tasks) {
      // Tasks carry the 1-based file number, so a file selected twice has the same number in both
      // sets of tasks.
      task.image_number = static_cast<uint32_t>(v);
      combined.tasks.push_back(task);
    }
  }

  const Executor executor(pool);
  if (executor.run(combined)) {
    set_read_status(0);
    return {};
  }
  set_read_status(executor.status());
  return std::unexpected(executor.message.empty() ? std::string("read failed") : executor.message);
}

}  // namespace mavo
