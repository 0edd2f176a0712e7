// Real OpenZL frames for the tests: numeric tiles compressed by OpenZL's
// own compressor at a chosen frame format version.
#pragma once

#include <openzl/openzl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavo_test {

// Compresses count elements of elt_width bytes as one numeric input.
// graph: a starting graph such as ZL_GRAPH_COMPRESS_GENERIC or ZL_GRAPH_ZSTD.
std::vector<uint8_t> compress_numeric(const void* data, size_t elt_width, size_t count,
                                      int format_version = 24, ZL_GraphID graph = ZL_GRAPH_ZSTD);

// Compresses bytes as one serial input (the only kind before version 14).
std::vector<uint8_t> compress_serial(const void* data, size_t size, int format_version = 24);

// Compresses count numbers of elt_width bytes on a context whose compressor
// is already referenced; throws with OpenZL's error context on failure.
std::vector<uint8_t> compress_numeric_on(ZL_CCtx* cctx, const void* data, size_t elt_width,
                                         size_t count);

// Decompresses a frame with a plain context (no custom decoders).
std::vector<uint8_t> decompress(const std::vector<uint8_t>& frame);

}  // namespace mavo_test
