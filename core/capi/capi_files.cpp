// Indexing, writing, the tile data offset, GeoKeys and data paths.
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/capi/frame.hpp"
#include "core/format/indexer.hpp"
#include "core/write/container_writer.hpp"
#include "core/write/geokeys.hpp"
#include "core/write/write_desc.hpp"

using mavo_capi::Frame;

namespace {

// mavo_write reinterprets the caller's size_t array as uint64_t. With a 4-byte size_t, two
// neighbouring tile sizes would be read as one number, so such a build is stopped here.
static_assert(sizeof(size_t) == sizeof(uint64_t), "tile sizes are passed through as uint64_t");

// Used by both mavo_write and mavo_write_base_offset, so the offset is worked out from the same
// description as the write.
mavo::WriteDesc to_desc(const mavo_write_desc& c) {
  mavo::WriteDesc d;
  d.width = c.width;
  d.height = c.height;
  d.tile_size = c.tile_size;
  d.samples_per_pixel = c.samples_per_pixel;
  d.dtype = c.dtype;
  d.transform = c.transform;
  // Building a string_view from a null pointer is undefined, so a missing srs becomes an empty
  // view.
  d.srs = c.srs != nullptr ? std::string_view(c.srs) : std::string_view();
  d.pixel_is_point = c.pixel_is_point != 0;
  d.alignment = c.alignment;
  return d;
}

// A C-heap copy; null for an empty payload.
bool heap_copy(const std::vector<uint8_t>& bytes, void** out) {
  *out = nullptr;
  // An empty payload counts as success with a null pointer. Returning early also avoids malloc(0),
  // which may itself return null and would then look like a failure.
  if (bytes.empty()) return true;
  *out = std::malloc(bytes.size());
  // False therefore has one meaning, that malloc failed, and callers map it to MAVO_ERR_MEMORY.
  if (*out == nullptr) return false;
  std::memcpy(*out, bytes.data(), bytes.size());
  return true;
}

}  // namespace

extern "C" {

MAVO_API void mavo_set_data_paths(const char* proj_dir, const char* gdal_data) {
  mavo::set_proj_data(proj_dir, gdal_data);
}

// The built vector dies on return, so the caller gets a malloc copy that it owns. Both outputs are
// set after the copy succeeds and stay untouched on failure.
MAVO_API int mavo_index_file(const char* path, void** blob, size_t* blob_len) {
  Frame frame;
  if (path == nullptr || blob == nullptr || blob_len == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_index_file: null argument");
  }
  auto built = mavo::build_blob_from_file(path);
  if (!built) return frame.fail(MAVO_ERR_FORMAT, built.error());
  void* copy = nullptr;
  if (!heap_copy(*built, &copy)) return frame.fail(MAVO_ERR_MEMORY, "allocation failed");
  *blob = copy;
  *blob_len = built->size();
  return MAVO_OK;
}

// tiles and tile_sizes are parallel arrays of n_tiles entries. Both must be non-null even when
// n_tiles is 0. On success the bytes returned by write_file are handed over as a malloc copy owned
// by the caller.
MAVO_API int mavo_write(const char* path, const mavo_write_desc* desc, const uint8_t* const* tiles,
                        const size_t* tile_sizes, size_t n_tiles, void** blob, size_t* blob_len) {
  Frame frame;
  if (path == nullptr || desc == nullptr || tiles == nullptr || tile_sizes == nullptr ||
      blob == nullptr || blob_len == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_write: null argument");
  }
  auto written = mavo::write_file(path, to_desc(*desc), tiles,
                                  reinterpret_cast<const uint64_t*>(tile_sizes), n_tiles);
  // Whatever stopped the write, the code is MAVO_ERR_ARGUMENT; the message carries the actual
  // cause.
  if (!written) return frame.fail(MAVO_ERR_ARGUMENT, written.error());
  void* copy = nullptr;
  // This runs after write_file has succeeded, so MAVO_ERR_MEMORY here does not mean that the write
  // failed.
  if (!heap_copy(*written, &copy)) return frame.fail(MAVO_ERR_MEMORY, "allocation failed");
  *blob = copy;
  *blob_len = written->size();
  return MAVO_OK;
}

// Needs only the description, with no path or tiles, so the offset can be asked for before
// writing.
MAVO_API int mavo_write_base_offset(const mavo_write_desc* desc, uint64_t* out) {
  Frame frame;
  if (desc == nullptr || out == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_write_base_offset: null argument");
  }
  auto offset = mavo::base_offset(to_desc(*desc));
  if (!offset) return frame.fail(MAVO_ERR_ARGUMENT, offset.error());
  *out = *offset;
  return MAVO_OK;
}

// All or nothing: the six outputs are set only once the three parts are copied. Lengths are in
// bytes, so doubles_len is not a count of doubles. An empty part gives a null pointer and length
// 0.
MAVO_API int mavo_geokeys(const char* srs, int pixel_is_point, void** keys, size_t* keys_len,
                          void** doubles, size_t* doubles_len, void** ascii, size_t* ascii_len) {
  Frame frame;
  if (srs == nullptr || keys == nullptr || keys_len == nullptr || doubles == nullptr ||
      doubles_len == nullptr || ascii == nullptr || ascii_len == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_geokeys: null argument");
  }
  auto built = mavo::build_geokeys(std::string_view(srs), pixel_is_point != 0);
  if (!built) return frame.fail(MAVO_ERR_ARGUMENT, built.error());
  // Starting from null lets the failure path free all three entries, as free(nullptr) does
  // nothing. If the second copy fails, copies[0] is freed and the other two are still null.
  void* copies[3] = {nullptr, nullptr, nullptr};
  // The order must match the assignments after the loop: 0 is keys, 1 is doubles, 2 is ascii.
  const std::vector<uint8_t>* parts[3] = {&built->key_directory, &built->double_params,
                                          &built->ascii_params};
  for (int i = 0; i < 3; ++i) {
    if (!heap_copy(*parts[i], &copies[i])) {
      for (void* p : copies) std::free(p);
      return frame.fail(MAVO_ERR_MEMORY, "allocation failed");
    }
  }
  *keys = copies[0];
  *keys_len = parts[0]->size();
  *doubles = copies[1];
  *doubles_len = parts[1]->size();
  *ascii = copies[2];
  *ascii_len = parts[2]->size();
  return MAVO_OK;
}

}  // extern "C"
