// Window reads of one file, and the per-thread read status.
#pragma once

#include <cpl_vsi_virtual.h>

#include <memory>
#include <span>

#include "core/format/header_blob.hpp"
#include "core/read/layout.hpp"
#include "core/result.hpp"

namespace mavo {

// Reads a window (rows first) of the listed 1-based bands into dst, laid
// out by the layout's strides (its n stride unused). dst must hold every
// addressed sample. Sets the calling thread's read status. n_threads below
// 2 decodes on the calling thread.
MAVO_API Status read_window(const char* path, const Header& header, std::span<const int> bands,
                            int y_off, int y_size, int x_off, int x_size, const LayoutPlan& layout,
                            uint8_t* dst, int n_threads);

// Returns the calling thread's read status and resets it to 2: 0 success;
// 2 refused, not opened or a short tile read; 4 file too short or not
// sizeable; 5 decode; 6 memory; 7 unregistered custom codec.
int take_read_status() noexcept;

// Shared by the window and stack reads.
inline constexpr int k_read_refused = 2;
inline constexpr int k_read_format = 4;
void set_read_status(int status) noexcept;

struct FileCloser {
  void operator()(VSIVirtualHandle* handle) const noexcept;
};
using FileHandle = std::unique_ptr<VSIVirtualHandle, FileCloser>;

// Opens path for reading; null when GDAL cannot, or the path is a directory.
FileHandle open_for_read(const char* path) noexcept;

Status validate_request(const Header& header, std::span<const int> bands, int y_off, int y_size,
                        int x_off, int x_size);

// Element types narrower than a byte are read only whole.
bool subbyte_window_refused(const Header& header, int y_off, int y_size, int x_off,
                            int x_size) noexcept;
inline constexpr const char* k_subbyte_text =
    "sub-byte types support only a full-image read for now";

// The pool for a thread count: none below 2, else the shared one (at most
// 1024 workers asked for).
class ThreadPool;
ThreadPool* pool_for(int n_threads);

}  // namespace mavo
