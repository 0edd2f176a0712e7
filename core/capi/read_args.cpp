/*
 * Turns the raw arguments of a read into a ReadArgs, and a failed result into a status. A prepare
 * function settles the lists, compiles the pattern with their lengths, then multiplies out the
 * byte count. The first step that fails stores its text and returns its status, leaving ReadArgs
 * partly filled.
 */
#include "core/capi/read_args.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "core/capi/frame.hpp"
#include "core/read/window_read.hpp"

namespace mavo_capi {
namespace {

std::vector<int> counting(size_t n) {
  std::vector<int> list(n);
  for (size_t i = 0; i < n; ++i) list[i] = static_cast<int>(i + 1);
  return list;
}

// bytes_per_sample x images x bands x rows x columns, left to right.
int byte_size(uint64_t bytes_per_sample, size_t images, size_t bands, int y_size, int x_size,
              size_t& out) {
  uint64_t size = bytes_per_sample;
  const uint64_t factors[] = {images, bands, static_cast<uint64_t>(y_size),
                              static_cast<uint64_t>(x_size)};
  for (const uint64_t f : factors) {
    // The limit is tested after each factor, so the product is known to fit before the next
    // multiplication. For 2-byte samples, 1 image, 3 bands, 512 rows and 256 columns, size runs 2,
    // 2, 6, 3072, 786432.
    if (__builtin_mul_overflow(size, f, &size) || size > std::numeric_limits<size_t>::max()) {
      set_error("requested read size overflows size_t");
      return MAVO_ERR_ARGUMENT;
    }
  }
  out = static_cast<size_t>(size);
  return MAVO_OK;
}

int compile(std::string_view pattern, size_t images, size_t bands, int y_size, int x_size,
            ReadArgs& args) {
  auto plan = mavo::compile_layout(pattern, static_cast<int64_t>(images),
                                   static_cast<int64_t>(bands), y_size, x_size);
  if (!plan) {
    set_error(plan.error());
    return MAVO_ERR_ARGUMENT;
  }
  args.layout = std::move(*plan);
  return MAVO_OK;
}

}  // namespace

std::vector<int> resolve_bands(const int* bands, size_t n_bands, uint16_t band_count) {
  if (bands != nullptr && n_bands != 0) return std::vector<int>(bands, bands + n_bands);
  return counting(band_count);
}

std::vector<int> resolve_n_index(const int* n_index, size_t n_n, size_t n) {
  if (n_index != nullptr && n_n != 0) return std::vector<int>(n_index, n_index + n_n);
  return counting(n);
}

int prepare_window_read(const mavo::Header& header, const int* bands, size_t n_bands, int y_size,
                        int x_size, const char* pattern, ReadArgs& args) {
  args.bands = resolve_bands(bands, n_bands, header.band_count);
  const std::string_view text = pattern != nullptr ? pattern : "b y x";
  // The length comes from the resolved list, so a band named twice counts twice, in the layout as
  // in the byte size.
  if (int s = compile(text, 1, args.bands.size(), y_size, x_size, args); s != MAVO_OK) return s;
  return byte_size(header.bytes_per_sample, 1, args.bands.size(), y_size, x_size, args.byte_size);
}

int prepare_stack_read(const char* function, const char* const* paths,
                       const mavo_spec* const* specs, size_t n, const int* n_index, size_t n_n,
                       const int* bands, size_t n_bands, int y_size, int x_size,
                       const char* pattern, ReadArgs& args) {
  for (size_t i = 0; i < n; ++i) {
    if (paths[i] == nullptr || specs[i] == nullptr) {
      set_error(std::string(function) + ": null entry at index " + std::to_string(i));
      return MAVO_ERR_ARGUMENT;
    }
  }
  // The first entry stands for the whole stack: its band count fills an empty band list and its
  // sample size sets the byte count. This needs n of at least 1.
  const mavo::Header& first = specs[0]->header;
  args.n_index = resolve_n_index(n_index, n_n, n);
  args.bands = resolve_bands(bands, n_bands, first.band_count);
  // The default follows the number of images selected, not n: five files with an n_index of just
  // {2} get "b y x".
  const std::string_view text = pattern != nullptr        ? std::string_view(pattern)
                                : args.n_index.size() > 1 ? "n b y x"
                                                          : "b y x";
  if (int s = compile(text, args.n_index.size(), args.bands.size(), y_size, x_size, args);
      s != MAVO_OK) {
    return s;
  }
  return byte_size(first.bytes_per_sample, args.n_index.size(), args.bands.size(), y_size, x_size,
                   args.byte_size);
}

std::vector<const mavo::Header*> stack_headers(const mavo_spec* const* specs, size_t n) {
  std::vector<const mavo::Header*> headers(n);
  // The pointers borrow from the handles, so the specs must outlive the returned list.
  for (size_t i = 0; i < n; ++i) headers[i] = &specs[i]->header;
  return headers;
}

int finish_read(const mavo::Status& result) noexcept {
  if (result) return MAVO_OK;
  return read_failed(mavo::take_read_status(), result.error());
}

}  // namespace mavo_capi
