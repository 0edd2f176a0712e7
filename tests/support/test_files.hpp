// Real container files for the read tests: samples compressed tile by tile
// with OpenZL's own compressor and written by the library's writer.
#pragma once

#include <openzl/openzl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/format/header_blob.hpp"
#include "core/read/layout.hpp"

namespace mavo_test {

struct ImageSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t tile = 0;
  uint16_t bands = 1;
  mavo_dtype dtype = MAVO_DTYPE_UINT8;
};

enum class FrameKind {
  numeric,  // what a valid tile is
  serial,   // bytes, as frames of format versions 8 to 13 carry them
  custom,   // a numeric frame through a pass-through custom transform
};

struct FrameSpec {
  int format_version = 24;
  FrameKind kind = FrameKind::numeric;
  uint32_t ctid = 0;  // custom frames only
  ZL_GraphID graph = ZL_GRAPH_ZSTD;
};

// Bytes of one sample in memory: one for the types narrower than a byte.
size_t sample_bytes(mavo_dtype dtype);

// Deterministic samples in (band, row, column) order; sub-byte types stay
// within their bit width.
std::vector<uint8_t> make_samples(const ImageSpec& image, uint32_t seed);

// One frame per tile and band, in storage order, each tile cropped at the
// image edge.
std::vector<std::vector<uint8_t>> make_frames(const ImageSpec& image,
                                              const std::vector<uint8_t>& samples,
                                              const FrameSpec& frame = {});

struct TestFile {
  std::string path;
  std::vector<uint8_t> blob;
  mavo::Header header;
};

// Writes the frames as a container file at path with the library's writer.
TestFile write_test_file(const std::string& path, const ImageSpec& image,
                         const std::vector<std::vector<uint8_t>>& frames);

TestFile make_test_file(const std::string& path, const ImageSpec& image,
                        const std::vector<uint8_t>& samples, const FrameSpec& frame = {});

// The Header of a blob for image with every tile size equal to tile_size.
mavo::Header synthetic_header(const ImageSpec& image, uint32_t first_tile_offset = 1000,
                              uint32_t tile_size = 10);

// A fresh path under /vsimem/ (removed by the caller with VSIUnlink or left
// to the process).
std::string vsimem_path(const std::string& stem);

std::vector<uint8_t> read_bytes(const std::string& path);

// Overwrites bytes of a file, or cuts it to a size.
void patch_file(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes);
void truncate_file(const std::string& path, uint64_t size);

// Places the window of the listed bands of one image's samples into dst as
// the layout lays out image number `image` (its position on the n axis):
// what a read must produce.
void place_window(std::vector<uint8_t>& dst, const ImageSpec& image,
                  const std::vector<uint8_t>& samples, std::span<const int> bands, int y_off,
                  int y_size, int x_off, int x_size, const mavo::LayoutPlan& layout,
                  int64_t position = 0);

}  // namespace mavo_test
