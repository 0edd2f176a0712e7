// The steps that every C read takes before it reads: list defaults, the
// layout, the byte size, and the status of a failed read. Shared by the
// buffer reads and the DLPack reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/capi/spec_handle.hpp"
#include "core/read/layout.hpp"
#include "core/result.hpp"

namespace mavo_capi {

inline constexpr const char* k_bands_disagree =
    "bands and n_bands must agree (both empty or both set)";
inline constexpr const char* k_n_index_disagree =
    "n_index and n_n must agree (both empty or both set)";
inline constexpr const char* k_dst_too_small = "dst buffer too small for the requested read";

// A list given as address and count is either both empty or both set.
inline bool list_agrees(const void* items, size_t count) noexcept {
  return (items == nullptr) == (count == 0);
}

// A copy of the caller's list, or 1..band_count when it is empty.
std::vector<int> resolve_bands(const int* bands, size_t n_bands, uint16_t band_count);
// A copy of the caller's list, or 1..n when it is empty.
std::vector<int> resolve_n_index(const int* n_index, size_t n_n, size_t n);

struct ReadArgs {
  std::vector<int> bands;
  std::vector<int> n_index;  // stack reads only
  mavo::LayoutPlan layout;
  size_t byte_size = 0;
};

// A window read after its null and list-agreement tests: resolves the bands,
// compiles the pattern (null: "b y x") and computes the byte size. Returns
// MAVO_OK, or a status with the last error set. Lets exceptions pass.
int prepare_window_read(const mavo::Header& header, const int* bands, size_t n_bands, int y_size,
                        int x_size, const char* pattern, ReadArgs& args);

// A stack read after its null and list-agreement tests: tests the entries
// (texts prefixed by function, e.g. "mavo_read_stack"), resolves both lists,
// compiles the pattern (null: "n b y x" for several images, else "b y x")
// and computes the byte size from the first entry.
int prepare_stack_read(const char* function, const char* const* paths,
                       const mavo_spec* const* specs, size_t n, const int* n_index, size_t n_n,
                       const int* bands, size_t n_bands, int y_size, int x_size,
                       const char* pattern, ReadArgs& args);

// The Headers of all n entries, in entry order.
std::vector<const mavo::Header*> stack_headers(const mavo_spec* const* specs, size_t n);

// MAVO_OK, or for a failed read its read status, keeping a captured GDAL
// message or else storing the read's own text.
int finish_read(const mavo::Status& result) noexcept;

}  // namespace mavo_capi
