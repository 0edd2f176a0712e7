// Layout compilation and the window and stack reads of the C interface.
#include <cstring>
#include <span>
#include <string_view>

#include "core/capi/frame.hpp"
#include "core/capi/read_args.hpp"
#include "core/capi/read_checks.hpp"
#include "core/read/stack_read.hpp"
#include "core/read/window_read.hpp"

using mavo_capi::Frame;
using mavo_capi::ReadArgs;

extern "C" {

// Fills a struct owned by the caller. It is not touched until the pattern has compiled, so a bad
// pattern leaves its old contents in place.
MAVO_API int mavo_compile_layout(const char* pattern, int64_t n, int64_t b, int64_t y, int64_t x,
                                 mavo_layout* out) {
  Frame frame;
  if (pattern == nullptr || out == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_compile_layout: null argument");
  }
  return mavo_capi::guarded([&] {
    auto plan = mavo::compile_layout(pattern, n, b, y, x);
    if (!plan) return frame.fail(MAVO_ERR_ARGUMENT, plan.error());
    // Clears the shape entries past ndim, which the loop below does not reach: with two output
    // dimensions, just shape[0] and shape[1] are set.
    std::memset(out, 0, sizeof *out);
    out->ndim = static_cast<int32_t>(plan->shape.size());
    for (size_t i = 0; i < plan->shape.size(); ++i) out->shape[i] = plan->shape[i];
    // Four strides are copied whatever ndim is, unlike the shape.
    for (size_t i = 0; i < 4; ++i) out->strides[i] = plan->strides[i];
    out->canonical_order = plan->canonical_order ? 1 : 0;
    // A lambda with a deduced return type needs the same type from every return, hence the cast to
    // int.
    return static_cast<int>(MAVO_OK);
  });
}

// Reads into memory the caller owns. The steps are those of mavo_read_dlpack, except that a size
// check takes the place of the allocation and no tensor is built.
MAVO_API int mavo_read(const char* path, const mavo_spec* spec, const int* bands, size_t n_bands,
                       int y_off, int y_size, int x_off, int x_size, const char* pattern,
                       int n_threads, void* dst, size_t dst_size) {
  Frame frame;
  // The null test on spec has to come before spec->header is used in the lambda.
  if (const int s =
          mavo_capi::check_window_args(frame, path == nullptr || spec == nullptr || dst == nullptr,
                                       "mavo_read: null argument", bands, n_bands);
      s != MAVO_OK) {
    return s;
  }
  return mavo_capi::guarded([&] {
    ReadArgs args;
    const int s =
        mavo_capi::prepare_window_read(spec->header, bands, n_bands, y_size, x_size, pattern, args);
    if (s != MAVO_OK) return s;
    // read_window is not told dst_size, so the size must be compared before the call. For a read
    // of 1000 bytes, a dst_size of 999 is refused, while 1000 or more is accepted.
    if (args.byte_size > dst_size) {
      return frame.fail(MAVO_ERR_ARGUMENT, mavo_capi::k_dst_too_small);
    }
    const mavo::Status result =
        mavo::read_window(path, spec->header, args.bands, y_off, y_size, x_off, x_size, args.layout,
                          static_cast<uint8_t*>(dst), n_threads);
    return mavo_capi::finish_read(result);
  });
}

// Stack form of mavo_read: paths and specs are parallel arrays of n entries, and the result goes
// into the single buffer dst. n must be at least 1.
MAVO_API int mavo_read_stack(const char* const* paths, const mavo_spec* const* specs, size_t n,
                             const int* n_index, size_t n_n, const int* bands, size_t n_bands,
                             int y_off, int y_size, int x_off, int x_size, const char* pattern,
                             int n_threads, void* dst, size_t dst_size) {
  Frame frame;
  if (const int s = mavo_capi::check_stack_args(
          frame, paths == nullptr || specs == nullptr || n == 0 || dst == nullptr,
          "mavo_read_stack: null or empty argument", n_index, n_n, bands, n_bands);
      s != MAVO_OK) {
    return s;
  }
  return mavo_capi::guarded([&] {
    ReadArgs args;
    const int s = mavo_capi::prepare_stack_read("mavo_read_stack", paths, specs, n, n_index, n_n,
                                                bands, n_bands, y_size, x_size, pattern, args);
    if (s != MAVO_OK) return s;
    // The same guard as in mavo_read, with byte_size here covering the whole stack, since
    // read_stack gets no buffer size either.
    if (args.byte_size > dst_size) {
      return frame.fail(MAVO_ERR_ARGUMENT, mavo_capi::k_dst_too_small);
    }
    const auto headers = mavo_capi::stack_headers(specs, n);
    // The read takes its indices from args, as prepared above, not from the raw n_index and bands
    // pointers.
    const mavo::Status result = mavo::read_stack(
        std::span<const char* const>(paths, n), headers, args.n_index, args.bands, y_off, y_size,
        x_off, x_size, args.layout, static_cast<uint8_t*>(dst), n_threads);
    return mavo_capi::finish_read(result);
  });
}

}  // extern "C"
