#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace mavo {

// The OpenZL frame format version that the library reports.
MAVO_API uint32_t openzl_format_version();

}  // namespace mavo
