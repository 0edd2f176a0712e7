// Writing a container file from tiles already compressed into OpenZL frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "core/write/write_desc.hpp"

namespace mavo {

// tiles and tile_sizes hold n_tiles frames in storage order (tile position
// first, band second). Returns the header blob of the written file; on any
// failure after the file was opened, the file is removed.
MAVO_API Result<std::vector<uint8_t>> write_file(const char* path, const WriteDesc& desc,
                                                 const uint8_t* const* tiles,
                                                 const uint64_t* tile_sizes,
                                                 size_t n_tiles) noexcept;

}  // namespace mavo
