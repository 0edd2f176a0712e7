/*
 * Wraps a malloc buffer as a CPU DLPack tensor and frees it again. An element type is first looked
 * up in the dtype table, then build_dlpack puts the tensor, its shape and its strides into one
 * block. The tensor owns its data through its deleter. A legacy wrapper can be put around it, and
 * freeing that wrapper frees the tensor as well.
 */
#include "core/capi/dlpack_export.hpp"

#include <cstdlib>

#include "core/format/dtype.hpp"

namespace mavo {
namespace {

// Only the low 8 bits of dtype are compared, so 0x102 finds the row with code 2. Null means either
// no such row or a row marked as having no DLPack form, by code 255 or 0 bits.
const mavo_dtype_info* dlpack_row(mavo_dtype dtype) noexcept {
  size_t count = 0;
  const mavo_dtype_info* rows = dtype_table(&count);
  const unsigned code = static_cast<unsigned>(dtype) & 0xffu;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].code == code) {
      return rows[i].dlpack_code == 255 || rows[i].dlpack_bits == 0 ? nullptr : &rows[i];
    }
  }
  return nullptr;
}

// Sub-byte samples sit one per byte in memory: describe them as bytes, with
// DLPack's integer code where it has one and unsigned otherwise.
DLDataType tensor_type(const mavo_dtype_info& row) {
  DLDataType t{};
  t.lanes = 1;
  // A 1-bit row, for example, is described as 8 bits wide, because that is how its samples lie in
  // memory.
  if (row.bits >= 8) {
    t.code = row.dlpack_code;
    t.bits = row.dlpack_bits;
  } else {
    t.code = row.dlpack_code == kDLInt ? kDLInt : kDLUInt;
    t.bits = 8;
  }
  return t;
}

}  // namespace

bool has_dlpack_form(mavo_dtype dtype) noexcept { return dlpack_row(dtype) != nullptr; }

// Takes over data only on success; after a null return the caller still has to free it.
DLManagedTensorVersioned* build_dlpack(void* data, mavo_dtype dtype, const int64_t* shape,
                                       int ndim) {
  const mavo_dtype_info* row = dlpack_row(dtype);
  if (row == nullptr) return nullptr;
  const size_t dims = ndim > 0 ? static_cast<size_t>(ndim) : 0;
  // Shape and strides follow the struct in the same block, so one free releases them all. Three
  // dimensions need room for six int64_t values.
  void* block = std::malloc(sizeof(DLManagedTensorVersioned) + 2 * dims * sizeof(int64_t));
  if (block == nullptr) return nullptr;
  auto* t = static_cast<DLManagedTensorVersioned*>(block);
  auto* shape_out = reinterpret_cast<int64_t*>(t + 1);
  int64_t* strides_out = shape_out + dims;
  int64_t running = 1;
  // Runs from the last dimension to the first to give row-major strides, counted in elements, not
  // bytes. A shape of 2, 3, 4 gives strides 12, 4, 1.
  for (size_t i = dims; i-- > 0;) {
    shape_out[i] = shape[i];
    strides_out[i] = running;
    running *= shape[i];
  }
  t->version.major = 1;
  t->version.minor = 3;
  t->manager_ctx = nullptr;
  t->deleter = mavo_dlpack_free;
  t->flags = 0;
  t->dl_tensor.data = data;
  t->dl_tensor.device.device_type = kDLCPU;
  t->dl_tensor.device.device_id = 0;
  t->dl_tensor.ndim = ndim;
  t->dl_tensor.dtype = tensor_type(*row);
  t->dl_tensor.shape = shape_out;
  t->dl_tensor.strides = strides_out;
  t->dl_tensor.byte_offset = 0;
  return t;
}

}  // namespace mavo

extern "C" {

MAVO_API void mavo_dlpack_free(DLManagedTensorVersioned* tensor) {
  if (tensor == nullptr) return;
  // The data pointer is stored inside the tensor, so it must be freed before the tensor is.
  std::free(tensor->dl_tensor.data);
  std::free(tensor);
}

// On success the wrapper owns the versioned tensor, which must then not be freed on its own. On
// null the caller still owns it.
MAVO_API DLManagedTensor* mavo_dlpack_legacy(DLManagedTensorVersioned* tensor) {
  if (tensor == nullptr) return nullptr;
  auto* wrapper = static_cast<DLManagedTensor*>(std::malloc(sizeof(DLManagedTensor)));
  if (wrapper == nullptr) return nullptr;
  // A shallow copy: shape and strides still point into the versioned block, which must therefore
  // live as long as the wrapper.
  wrapper->dl_tensor = tensor->dl_tensor;
  wrapper->manager_ctx = tensor;
  wrapper->deleter = mavo_dlpack_legacy_free;
  return wrapper;
}

MAVO_API void mavo_dlpack_legacy_free(DLManagedTensor* tensor) {
  if (tensor == nullptr) return;
  auto* versioned = static_cast<DLManagedTensorVersioned*>(tensor->manager_ctx);
  // Calls the tensor's own deleter, which frees the data and the block holding the shape, before
  // the wrapper itself goes.
  if (versioned != nullptr && versioned->deleter != nullptr) versioned->deleter(versioned);
  std::free(tensor);
}

}  // extern "C"
