// Reads as DLPack tensors.
#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace mavo {

// A versioned CPU tensor over `data` (a C-heap block that the tensor owns on
// success) with compact row-major strides; the tensor and its shape and
// stride arrays share one C-heap block. Null when the type has no DLPack
// form or the block cannot be allocated; the caller then keeps `data`.
MAVO_API DLManagedTensorVersioned* build_dlpack(void* data, mavo_dtype dtype, const int64_t* shape,
                                                int ndim);

// Whether build_dlpack can describe this element type at all.
bool has_dlpack_form(mavo_dtype dtype) noexcept;

}  // namespace mavo
