// Tensor building, deleters and the legacy wrapper.
#include "core/capi/dlpack_export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// A library type code with the DLPack type code and bit width it must map to. The dtype is an int
// so that raw codes without an enum name, such as 257, fit as well.
struct TypeCase {
  int dtype;
  int code, bits;
};

TEST(DLPackExport, TypeCodes) {
  const TypeCase cases[] = {
      {MAVO_DTYPE_UINT16, kDLUInt, 16},
      {MAVO_DTYPE_INT32, kDLInt, 32},
      {MAVO_DTYPE_CFLOAT32, kDLComplex, 64},
      {MAVO_DTYPE_FLOAT8_E4M3FN, kDLFloat8_e4m3fn, 8},
      {MAVO_DTYPE_BFLOAT16, kDLBfloat, 16},
      {257, kDLUInt, 8},
      // Sub-byte types: one byte per element.
      {MAVO_DTYPE_UINT4, kDLUInt, 8},
      {MAVO_DTYPE_INT2, kDLInt, 8},
      {MAVO_DTYPE_BINARY, kDLUInt, 8},
      {MAVO_DTYPE_FLOAT4_E2M1, kDLUInt, 8},
  };
  const int64_t shape[2] = {2, 3};
  for (const auto& c : cases) {
    // Room for 2 x 3 elements of 8 bytes, the widest type in the table. The test never frees it
    // directly; the tensor's deleter is the one release it calls.
    void* data = std::malloc(6 * 8);
    DLManagedTensorVersioned* t =
        mavo::build_dlpack(data, static_cast<mavo_dtype>(c.dtype), shape, 2);
    ASSERT_NE(t, nullptr) << c.dtype;
    EXPECT_EQ(t->dl_tensor.dtype.code, c.code) << c.dtype;
    EXPECT_EQ(t->dl_tensor.dtype.bits, c.bits) << c.dtype;
    EXPECT_EQ(t->dl_tensor.dtype.lanes, 1);
    t->deleter(t);
  }
  // Codes with no matching DLPack type give a null result. No data is passed, so there is nothing
  // to clean up.
  for (int none : {0, 29, int{MAVO_DTYPE_CINT16}, int{MAVO_DTYPE_CINT32}}) {
    int64_t one = 1;
    EXPECT_EQ(mavo::build_dlpack(nullptr, static_cast<mavo_dtype>(none), &one, 1), nullptr);
  }
}

TEST(DLPackExport, OneBlockWithRowMajorStrides) {
  const int64_t shape[3] = {2, 100, 200};
  void* data = std::malloc(2 * 100 * 200 * 2);
  DLManagedTensorVersioned* t = mavo::build_dlpack(data, MAVO_DTYPE_UINT16, shape, 3);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version.major, 1u);
  EXPECT_EQ(t->version.minor, 3u);
  EXPECT_EQ(t->flags, 0u);
  EXPECT_EQ(t->manager_ctx, nullptr);
  EXPECT_EQ(t->deleter, mavo_dlpack_free);
  EXPECT_EQ(t->dl_tensor.data, data);
  EXPECT_EQ(t->dl_tensor.device.device_type, kDLCPU);
  EXPECT_EQ(t->dl_tensor.device.device_id, 0);
  EXPECT_EQ(t->dl_tensor.byte_offset, 0u);
  ASSERT_EQ(t->dl_tensor.ndim, 3);
  // The shape array starts right behind the struct and the strides follow its three entries, so
  // struct, shape and strides share one block and none of them may be freed separately.
  EXPECT_EQ(reinterpret_cast<void*>(t->dl_tensor.shape), reinterpret_cast<void*>(t + 1));
  EXPECT_EQ(t->dl_tensor.strides, t->dl_tensor.shape + 3);
  // Strides count elements, not bytes: 100 * 200 = 20000 for the first axis, then 200 and 1.
  const int64_t want_strides[3] = {20000, 200, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t->dl_tensor.shape[i], shape[i]);
    EXPECT_EQ(t->dl_tensor.strides[i], want_strides[i]);
  }
  mavo_dlpack_free(t);
  mavo_dlpack_free(nullptr);
}

// A global, because the deleter is a plain function pointer and cannot carry state of its own.
int g_versioned_released = 0;
// Counts the call and then passes on to the real release, so the test does not leak.
void counting_deleter(DLManagedTensorVersioned* t) {
  ++g_versioned_released;
  mavo_dlpack_free(t);
}

TEST(DLPackExport, LegacyWrapperOwnsTheTensor) {
  EXPECT_EQ(mavo_dlpack_legacy(nullptr), nullptr);
  const int64_t shape[1] = {4};
  DLManagedTensorVersioned* t = mavo::build_dlpack(std::malloc(4), MAVO_DTYPE_UINT8, shape, 1);
  ASSERT_NE(t, nullptr);
  // Replaced before wrapping, so that a release made through the legacy wrapper can be counted.
  t->deleter = counting_deleter;
  DLManagedTensor* legacy = mavo_dlpack_legacy(t);
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->manager_ctx, t);
  EXPECT_EQ(legacy->deleter, mavo_dlpack_legacy_free);
  // The tensor is copied byte for byte, so shape and strides still point into the block of t. That
  // block has to live as long as the wrapper.
  EXPECT_EQ(std::memcmp(&legacy->dl_tensor, &t->dl_tensor, sizeof(DLTensor)), 0);
  g_versioned_released = 0;
  // Releases the wrapper and, through the tensor's own deleter, the tensor. Neither pointer may be
  // used afterwards.
  legacy->deleter(legacy);
  EXPECT_EQ(g_versioned_released, 1);

  // A wrapper without a tensor is released alone.
  auto* bare = static_cast<DLManagedTensor*>(std::calloc(1, sizeof(DLManagedTensor)));
  // calloc leaves manager_ctx null, so there is no tensor deleter to call.
  mavo_dlpack_legacy_free(bare);
  mavo_dlpack_legacy_free(nullptr);
}

}  // namespace
