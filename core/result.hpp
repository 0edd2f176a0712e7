// Shared vocabulary of the core: exported-symbol macro and result type.
#pragma once

#include <expected>
#include <string>

#include "core/capi/mavo.h"

namespace mavo {

// A value or a short error text (no final full stop).
template <class T>
using Result = std::expected<T, std::string>;

// Success without a value.
using Status = std::expected<void, std::string>;

}  // namespace mavo
