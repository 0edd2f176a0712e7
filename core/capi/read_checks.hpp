// The tests a C read runs before anything else: its null (or empty)
// arguments, then the agreement of its lists. Shared by the buffer reads and
// the DLPack reads.
#pragma once

#include <cstddef>

#include "core/capi/frame.hpp"
#include "core/capi/read_args.hpp"

namespace mavo_capi {

// MAVO_OK, or status 1 with the first failing test's text stored.
inline int check_window_args(Frame& frame, bool null_argument, const char* null_text,
                             const int* bands, size_t n_bands) noexcept {
  if (null_argument) return frame.fail(MAVO_ERR_ARGUMENT, null_text);
  if (!list_agrees(bands, n_bands)) return frame.fail(MAVO_ERR_ARGUMENT, k_bands_disagree);
  return MAVO_OK;
}

// As check_window_args, with the image list tested before the band list.
inline int check_stack_args(Frame& frame, bool null_argument, const char* null_text,
                            const int* n_index, size_t n_n, const int* bands,
                            size_t n_bands) noexcept {
  if (null_argument) return frame.fail(MAVO_ERR_ARGUMENT, null_text);
  if (!list_agrees(n_index, n_n)) return frame.fail(MAVO_ERR_ARGUMENT, k_n_index_disagree);
  return check_window_args(frame, false, null_text, bands, n_bands);
}

}  // namespace mavo_capi
