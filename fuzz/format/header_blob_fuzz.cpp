// Header blob parse and summary. A blob that parses must describe the same
// geometry after the writer writes a file for it and the indexer indexes
// that file.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/capi/mavo.h"
#include "core/format/header_blob.hpp"
#include "core/format/indexer.hpp"
#include "core/write/container_writer.hpp"
#include "core/write/write_desc.hpp"
#include "support/fuzz_input.hpp"

namespace {

// Parses the input as a header blob and holds the C++ and C views of it against each other. A
// refused blob must be refused by the C parse too, with the expected status, a null spec and an
// error text. An accepted one must give a matching summary and tiles that lie back to back. Its
// geometry then goes through writer, indexer and parser, and must come back unchanged.
void check_summary(const mavo::Header& h, std::span<const uint8_t> blob) {
  mavo_spec* spec = nullptr;
  if (mavo_spec_parse(blob.data(), blob.size(), &spec) != MAVO_OK) {
    mavo_fuzz::fail("C parse refuses a blob that parses");
  }
  mavo_header_info info{};
  if (mavo_spec_header(spec, &info) != MAVO_OK) mavo_fuzz::fail("no summary");
  mavo_spec_destroy(spec);
  if (info.width != uint32_t(h.width) || info.height != uint32_t(h.height) ||
      info.tile_width != h.tile_width || info.tile_height != h.tile_height ||
      info.band_count != h.band_count || info.tiles_x != h.tiles_x || info.tiles_y != h.tiles_y ||
      info.first_tile_offset != h.first_tile_offset || info.dtype != h.dtype) {
    mavo_fuzz::fail("summary differs from the header");
  }
  // The widened first factor keeps the product in 64 bits, where 65536 by 65536 tiles do not wrap
  // to 0.
  if (uint64_t{h.tiles_x} * h.tiles_y * h.band_count != h.tile_count ||
      h.tile_sizes.size() != h.tile_count || h.tile_offsets.size() != h.tile_count) {
    mavo_fuzz::fail("tile count");
  }
  // Tiles must be non-empty and leave no gaps: a first offset of 100 with sizes 10 and 20 requires
  // offsets 100 and 110.
  uint64_t at = h.first_tile_offset;
  for (uint32_t i = 0; i < h.tile_count; ++i) {
    if (h.tile_offsets[i] != at || h.tile_sizes[i] == 0) mavo_fuzz::fail("offsets");
    at += h.tile_sizes[i];
  }
}

// Writes a file of this geometry (frames of the blob's sizes, any bytes:
// the writer does not decode them) and indexes it again.
void check_round_trip(const mavo::Header& h) {
  // WriteDesc takes a single tile side, so only square tiles can be written back. The tile limit
  // here and the 1 MiB limit below bound the work per input.
  if (h.tile_width != h.tile_height || h.tile_count > 4096) return;
  uint64_t total = 0;
  for (uint32_t s : h.tile_sizes) total += s;
  if (total > (1u << 20)) return;
  std::vector<uint8_t> data(static_cast<size_t>(total), 0x5a);
  std::vector<const uint8_t*> tiles;
  std::vector<uint64_t> sizes;
  uint64_t at = 0;
  for (uint32_t s : h.tile_sizes) {
    // These pointers go into data, which must not be resized before write_file has returned.
    tiles.push_back(data.data() + at);
    sizes.push_back(s);
    at += s;
  }
  mavo::WriteDesc desc;
  desc.width = uint32_t(h.width);
  desc.height = uint32_t(h.height);
  desc.tile_size = h.tile_width;
  desc.samples_per_pixel = h.band_count;
  desc.dtype = h.dtype;
  const char* path = "/vsimem/header_blob_fuzz.tif";
  auto written = mavo::write_file(path, desc, tiles.data(), sizes.data(), tiles.size());
  if (!written) return;  // the writer has rules of its own (tile sides of 16k)
  auto indexed = mavo::build_blob_from_file(path);
  // The indexed blob is already in memory, so the file can go before the checks.
  VSIUnlink(path);
  if (!indexed) mavo_fuzz::fail("the indexer refuses a written file");
  if (*indexed != *written) mavo_fuzz::fail("indexed blob differs from the written one");
  auto again = mavo::parse_blob(*indexed);
  if (!again) mavo_fuzz::fail("a written blob does not parse");
  const mavo::Header& g = *again;
  // Bit depth and sample format were not passed to the writer, so their equality shows that dtype
  // alone brings them back. The first tile offset is not compared, because desc does not carry it.
  if (g.width != h.width || g.height != h.height || g.tile_width != h.tile_width ||
      g.tile_height != h.tile_height || g.band_count != h.band_count ||
      g.bits_per_sample != h.bits_per_sample || g.sample_format != h.sample_format ||
      g.dtype != h.dtype || g.tile_sizes != h.tile_sizes) {
    mavo_fuzz::fail("geometry changed through write and index");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> blob(data, size);
  auto parsed = mavo::parse_blob(blob);
  if (!parsed) {
    if (mavo::describe(parsed.error()).empty()) mavo_fuzz::fail("empty parse error text");
    mavo_spec* spec = nullptr;
    // Empty input counts as a bad argument, while non-empty bytes that do not parse count as a bad
    // spec.
    const int expected = size == 0 ? MAVO_ERR_ARGUMENT : MAVO_ERR_SPEC;
    if (mavo_spec_parse(data, size, &spec) != expected || spec != nullptr ||
        mavo_last_error() == nullptr) {
      mavo_fuzz::fail("C parse accepts a refused blob");
    }
    return 0;
  }
  check_summary(*parsed, blob);
  check_round_trip(*parsed);
  return 0;
}
