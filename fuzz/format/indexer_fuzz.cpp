// The indexer over arbitrary file bytes on /vsimem. A blob it returns has
// the declared size, and the C function gives the same blob or failure.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/capi/mavo.h"
#include "core/format/header_blob.hpp"
#include "core/format/indexer.hpp"
#include "support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mavo_fuzz::MemFile file("indexer_fuzz.tif", {data, size});
  auto blob = mavo::build_blob_from_file(file.path());
  void* c_blob = nullptr;
  size_t c_len = 0;
  const int status = mavo_index_file(file.path(), &c_blob, &c_len);
  if (!blob) {
    if (blob.error().empty() || blob.error().size() > 255) mavo_fuzz::fail("error text");
    const char* text = mavo_last_error();
    if (status != MAVO_ERR_FORMAT || c_blob != nullptr || text == nullptr || blob.error() != text) {
      mavo_fuzz::fail("C indexing disagrees on a refused file");
    }
    return 0;
  }
  const bool same =
      status == MAVO_OK && c_len == blob->size() && std::memcmp(c_blob, blob->data(), c_len) == 0;
  mavo_free(c_blob);
  if (!same) mavo_fuzz::fail("C indexing gives another blob");
  if (blob->size() < mavo::k_blob_fixed_size || (blob->size() - mavo::k_blob_fixed_size) % 4 != 0) {
    mavo_fuzz::fail("blob size");
  }
  auto header = mavo::parse_blob(*blob);
  if (!header) {
    // The indexer does not test sides below 2^31 or whole-byte tiles.
    if (header.error() != mavo::ParseError::bad_dimensions &&
        header.error() != mavo::ParseError::bad_bits_per_sample) {
      mavo_fuzz::fail("indexed blob refused for another reason");
    }
    return 0;
  }
  if (header->tile_count != (blob->size() - mavo::k_blob_fixed_size) / 4) {
    mavo_fuzz::fail("tile count");
  }
  return 0;
}
