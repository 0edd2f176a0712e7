// Turning an existing container file into its header blob.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace mavo {

// Checks the file against the container constraints in a fixed order and
// returns its header blob, or the first failure's text. Reads only the
// header, the directory and its out-of-line arrays, never tile data.
MAVO_API Result<std::vector<uint8_t>> build_blob_from_file(const char* path) noexcept;

}  // namespace mavo
