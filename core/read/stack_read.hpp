// Stack reads: one window of several same-geometry files into one array.
#pragma once

#include <span>

#include "core/format/header_blob.hpp"
#include "core/read/layout.hpp"
#include "core/result.hpp"

namespace mavo {

// Reads the window of the listed bands from the chosen files (n_index,
// 1-based numbers into paths, repeats allowed) into dst; chosen file j goes
// to position j of the n axis. Every chosen file is opened and checked
// before any tile decodes, and all tiles run in one executor run. Sets the
// calling thread's read status like read_window.
MAVO_API Status read_stack(std::span<const char* const> paths,
                           std::span<const Header* const> headers, std::span<const int> n_index,
                           std::span<const int> bands, int y_off, int y_size, int x_off, int x_size,
                           const LayoutPlan& layout, uint8_t* dst, int n_threads);

}  // namespace mavo
