// Spec handles: a header blob parsed once, read by any number of reads.
#include <cstring>
#include <memory>

#include "core/capi/frame.hpp"
#include "core/capi/spec_handle.hpp"

using mavo_capi::Frame;

extern "C" {

// On success the caller owns the handle and must pass it to mavo_spec_destroy. On failure *out is
// not written.
MAVO_API int mavo_spec_parse(const void* blob, size_t blob_len, mavo_spec** out) {
  Frame frame;
  if (blob == nullptr || blob_len == 0 || out == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_spec_parse: null or empty argument");
  }
  return mavo_capi::guarded([&] {
    auto parsed = mavo::parse_blob({static_cast<const uint8_t*>(blob), blob_len});
    if (!parsed) return frame.fail(MAVO_ERR_SPEC, mavo::describe(parsed.error()));
    // The unique_ptr owns the handle until release() passes it to the caller. It is allocated with
    // new, which is what the delete in mavo_spec_destroy requires.
    auto handle = std::make_unique<mavo_spec>(mavo_spec{std::move(*parsed)});
    *out = handle.release();
    return static_cast<int>(MAVO_OK);
  });
}

// Null is accepted, since deleting a null pointer does nothing. No read may still be using the
// handle.
MAVO_API void mavo_spec_destroy(mavo_spec* spec) { delete spec; }

// Copies the fields into the caller's struct, so the result stays valid after the spec is
// destroyed.
MAVO_API int mavo_spec_header(const mavo_spec* spec, mavo_header_info* out) {
  Frame frame;
  if (spec == nullptr || out == nullptr) {
    return frame.fail(MAVO_ERR_ARGUMENT, "mavo_spec_header: null argument");
  }
  const mavo::Header& h = spec->header;
  // Any field or padding not assigned below reads as zero.
  std::memset(out, 0, sizeof *out);
  out->width = static_cast<uint32_t>(h.width);
  out->height = static_cast<uint32_t>(h.height);
  out->tile_width = h.tile_width;
  out->tile_height = h.tile_height;
  out->band_count = h.band_count;
  out->bits_per_sample = h.bits_per_sample;
  out->sample_format = h.sample_format;
  out->tiles_x = h.tiles_x;
  out->tiles_y = h.tiles_y;
  out->first_tile_offset = h.first_tile_offset;
  out->dtype = h.dtype;
  return MAVO_OK;
}

}  // extern "C"
