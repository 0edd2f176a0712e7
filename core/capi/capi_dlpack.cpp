// The DLPack reads: the C reads into a C-heap buffer of their own, handed
// over in a tensor.
#include <cstdlib>
#include <memory>
#include <span>

#include "core/capi/dlpack_export.hpp"
#include "core/capi/frame.hpp"
#include "core/capi/read_args.hpp"
#include "core/capi/read_checks.hpp"
#include "core/read/stack_read.hpp"
#include "core/read/window_read.hpp"

using mavo_capi::Frame;
using mavo_capi::ReadArgs;

namespace {

// Every buffer here comes from std::malloc, so the unique_ptr must release it with std::free. The
// default delete would not match, and mavo_dlpack_free later frees the same memory with std::free
// too.
struct CFree {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, CFree>;

// Takes the buffer by value, so each early return frees it without further code. *out is written
// only on success, once a complete tensor exists.
int finish_dlpack(Buffer buffer, const mavo::Status& result, const mavo::Header& header,
                  const mavo::LayoutPlan& plan, DLManagedTensorVersioned** out) {
  // A failed read is dealt with first, before its buffer is looked at or wrapped.
  if (!result) return mavo_capi::finish_read(result);
  const auto dtype = static_cast<mavo_dtype>(header.dtype);
  // build_dlpack also returns null for a type with no DLPack form. Ruling that out here means a
  // null from it below can be reported as a failed allocation.
  if (!mavo::has_dlpack_form(dtype)) {
    mavo_capi::set_error("dtype has no DLPack representation");
    return MAVO_ERR_UNSUPPORTED;
  }
  // The shape is copied into the tensor's own block, so the plan may go away after this call. The
  // data pointer is only lent until release() below.
  DLManagedTensorVersioned* tensor = mavo::build_dlpack(buffer.get(), dtype, plan.shape.data(),
                                                        static_cast<int>(plan.shape.size()));
  if (tensor == nullptr) {
    mavo_capi::set_error("allocation failed");
    return MAVO_ERR_MEMORY;
  }
  // From here the tensor's deleter frees the data. Releasing earlier would leak the buffer if
  // build_dlpack failed, and not releasing would free it twice.
  buffer.release();
  *out = tensor;
  return MAVO_OK;
}

// Null when the read buffer cannot be allocated; the status is then set.
Buffer allocate_read_buffer(size_t size, int& status) {
  Buffer b(static_cast<uint8_t*>(std::malloc(size)));
  if (!b) {
    mavo_capi::set_error("could not allocate the read buffer");
    // On success status keeps the value the caller passed in.
    status = MAVO_ERR_MEMORY;
  }
  return b;
}

}  // namespace

extern "C" {

// Works in a fixed order: check the pointers, prepare the layout and byte size, allocate, read,
// then wrap. The caller owns the tensor in *out and ends it through its deleter.
MAVO_API int mavo_read_dlpack(const char* path, const mavo_spec* spec, const int* bands,
                              size_t n_bands, int y_off, int y_size, int x_off, int x_size,
                              const char* pattern, int n_threads, DLManagedTensorVersioned** out) {
  Frame frame;
  // Must run before spec->header is touched below, since spec may be null until this check passes.
  if (const int s =
          mavo_capi::check_window_args(frame, path == nullptr || spec == nullptr || out == nullptr,
                                       "mavo_read_dlpack: null argument", bands, n_bands);
      s != MAVO_OK) {
    return s;
  }
  return mavo_capi::guarded([&] {
    ReadArgs args;
    int s =
        mavo_capi::prepare_window_read(spec->header, bands, n_bands, y_size, x_size, pattern, args);
    if (s != MAVO_OK) return s;
    // args.byte_size is filled in by prepare_window_read, so the allocation has to follow it. s is
    // not const because a failed allocation stores its status there.
    Buffer buffer = allocate_read_buffer(args.byte_size, s);
    if (!buffer) return s;
    const mavo::Status result =
        mavo::read_window(path, spec->header, args.bands, y_off, y_size, x_off, x_size, args.layout,
                          buffer.get(), n_threads);
    return finish_dlpack(std::move(buffer), result, spec->header, args.layout, out);
  });
}

// The same sequence as mavo_read_dlpack, but for n files read into one buffer and returned as one
// tensor.
MAVO_API int mavo_read_stack_dlpack(const char* const* paths, const mavo_spec* const* specs,
                                    size_t n, const int* n_index, size_t n_n, const int* bands,
                                    size_t n_bands, int y_off, int y_size, int x_off, int x_size,
                                    const char* pattern, int n_threads,
                                    DLManagedTensorVersioned** out) {
  Frame frame;
  // An empty stack is refused here together with null pointers, because headers.front() below
  // needs at least one entry.
  if (const int s = mavo_capi::check_stack_args(
          frame, paths == nullptr || specs == nullptr || n == 0 || out == nullptr,
          "mavo_read_stack_dlpack: null or empty argument", n_index, n_n, bands, n_bands);
      s != MAVO_OK) {
    return s;
  }
  return mavo_capi::guarded([&] {
    ReadArgs args;
    int s = mavo_capi::prepare_stack_read("mavo_read_stack_dlpack", paths, specs, n, n_index, n_n,
                                          bands, n_bands, y_size, x_size, pattern, args);
    if (s != MAVO_OK) return s;
    const auto headers = mavo_capi::stack_headers(specs, n);
    Buffer buffer = allocate_read_buffer(args.byte_size, s);
    if (!buffer) return s;
    const mavo::Status result =
        mavo::read_stack(std::span<const char* const>(paths, n), headers, args.n_index, args.bands,
                         y_off, y_size, x_off, x_size, args.layout, buffer.get(), n_threads);
    // The first spec's header supplies the element type for the whole tensor.
    return finish_dlpack(std::move(buffer), result, *headers.front(), args.layout, out);
  });
}

}  // extern "C"
