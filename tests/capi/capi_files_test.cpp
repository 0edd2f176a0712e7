// Indexing, writing, the tile data offset and GeoKeys through the C interface.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mavo.h"
#include "write/square_desc.hpp"

namespace {

// Maps a null pointer to a visible text, since a std::string must not be built from null; tests
// can then compare or print the result without a check.
std::string last_error() {
  const char* e = mavo_last_error();
  return e ? e : "<null>";
}

// A non-null marker that is only compared, never dereferenced or freed. It shows that a failing
// call left the output alone, which a null start value could not tell apart from a reset to null.
void* const k_untouched = reinterpret_cast<void*>(0x1);
constexpr size_t k_untouched_len = 12345;

// Tile i holds size + i bytes of value i, so swapped or misplaced tiles show up in the sizes. The
// pointers refer to the buffers in data, so they are valid only as long as this object lives.
struct Tiles {
  std::vector<std::vector<uint8_t>> data;
  std::vector<const uint8_t*> ptrs;
  std::vector<size_t> sizes;
  explicit Tiles(size_t n, size_t size = 9) {
    for (size_t i = 0; i < n; ++i) data.emplace_back(size + i, uint8_t(i));
    for (const auto& d : data) {
      ptrs.push_back(d.data());
      sizes.push_back(d.size());
    }
  }
};

mavo_write_desc desc(uint32_t w, uint32_t h, uint16_t tile, uint16_t spp) {
  return mavo_test::square_desc<mavo_write_desc>(w, h, tile, spp);
}

TEST(CFiles, WriteIndexAndOffsetAgree) {
  const char* path = "/vsimem/capi_files/agree.tif";
  mavo_write_desc d = desc(100, 40, 32, 2);
  d.alignment = 4096;
  // 100 by 40 in tiles of 32 makes 4 columns and 2 rows, and two samples per pixel double that to
  // 16 frames.
  const Tiles tiles(4 * 2 * 2);
  uint64_t offset = 0;
  ASSERT_EQ(mavo_write_base_offset(&d, &offset), MAVO_OK) << last_error();
  // The requested alignment pushes the first tile to 4096, and the function reports this before
  // any file exists.
  EXPECT_EQ(offset, 4096u);

  void* blob = nullptr;
  size_t blob_len = 0;
  ASSERT_EQ(mavo_write(path, &d, tiles.ptrs.data(), tiles.sizes.data(), tiles.sizes.size(), &blob,
                       &blob_len),
            MAVO_OK)
      << last_error();
  EXPECT_EQ(mavo_last_error(), nullptr);
  // A 26-byte header plus four bytes per tile: 26 + 4 * 16 = 90.
  EXPECT_EQ(blob_len, 26u + 4 * tiles.sizes.size());

  void* indexed = nullptr;
  size_t indexed_len = 0;
  ASSERT_EQ(mavo_index_file(path, &indexed, &indexed_len), MAVO_OK) << last_error();
  ASSERT_EQ(indexed_len, blob_len);
  // The writer's blob and the one rebuilt from the finished file must match byte for byte, so a
  // caller can use either.
  EXPECT_EQ(std::memcmp(indexed, blob, blob_len), 0);

  mavo_spec* spec = nullptr;
  ASSERT_EQ(mavo_spec_parse(indexed, indexed_len, &spec), MAVO_OK);
  mavo_header_info info{};
  ASSERT_EQ(mavo_spec_header(spec, &info), MAVO_OK);
  EXPECT_EQ(info.first_tile_offset, offset);
  EXPECT_EQ(info.dtype, MAVO_DTYPE_UINT16);
  EXPECT_EQ(info.band_count, 2);
  // The spec has its own destroy function; both blobs go back through mavo_free, as the library
  // allocated them.
  mavo_spec_destroy(spec);
  mavo_free(blob);
  mavo_free(indexed);
  VSIUnlink(path);
}

TEST(CFiles, NullArgumentsWriteNothing) {
  const Tiles tiles(1);
  mavo_write_desc d = desc(16, 16, 16, 1);
  const char* path = "/vsimem/capi_files/null.tif";
  void* blob = k_untouched;
  size_t len = k_untouched_len;
  uint64_t offset = 77;
  void *k = k_untouched, *dbl = k_untouched, *a = k_untouched;
  size_t kl = k_untouched_len, dl = k_untouched_len, al = k_untouched_len;
  struct Case {
    int status;
    const char* text;
  };
  // Elements of a braced list are evaluated left to right, so the calls run in this order and
  // share the same outputs. The last case also has a bad CRS, yet expects the null argument text,
  // so the null check has to come first.
  const Case cases[] = {
      {mavo_index_file(nullptr, &blob, &len), "mavo_index_file: null argument"},
      {mavo_index_file(path, nullptr, &len), "mavo_index_file: null argument"},
      {mavo_index_file(path, &blob, nullptr), "mavo_index_file: null argument"},
      {mavo_write(nullptr, &d, tiles.ptrs.data(), tiles.sizes.data(), 1, &blob, &len),
       "mavo_write: null argument"},
      {mavo_write(path, nullptr, tiles.ptrs.data(), tiles.sizes.data(), 1, &blob, &len),
       "mavo_write: null argument"},
      {mavo_write(path, &d, nullptr, tiles.sizes.data(), 1, &blob, &len),
       "mavo_write: null argument"},
      {mavo_write(path, &d, tiles.ptrs.data(), nullptr, 0, &blob, &len),
       "mavo_write: null argument"},
      {mavo_write(path, &d, tiles.ptrs.data(), tiles.sizes.data(), 1, nullptr, &len),
       "mavo_write: null argument"},
      {mavo_write(path, &d, tiles.ptrs.data(), tiles.sizes.data(), 1, &blob, nullptr),
       "mavo_write: null argument"},
      {mavo_write_base_offset(nullptr, &offset), "mavo_write_base_offset: null argument"},
      {mavo_write_base_offset(&d, nullptr), "mavo_write_base_offset: null argument"},
      {mavo_geokeys(nullptr, 0, &k, &kl, &dbl, &dl, &a, &al), "mavo_geokeys: null argument"},
      {mavo_geokeys("EPSG:4326", 0, &k, &kl, &dbl, &dl, &a, nullptr),
       "mavo_geokeys: null argument"},
      {mavo_geokeys("not a crs", 0, nullptr, &kl, &dbl, &dl, &a, &al),
       "mavo_geokeys: null argument"},
  };
  // The calls above ran in order; only the last text is still stored.
  for (const Case& c : cases) EXPECT_EQ(c.status, MAVO_ERR_ARGUMENT) << c.text;
  EXPECT_EQ(last_error(), "mavo_geokeys: null argument");
  EXPECT_EQ(mavo_index_file(path, &blob, nullptr), MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "mavo_index_file: null argument");
  EXPECT_EQ(blob, k_untouched);
  EXPECT_EQ(len, k_untouched_len);
  EXPECT_EQ(offset, 77u);
  EXPECT_EQ(k, k_untouched);
  EXPECT_EQ(kl, k_untouched_len);
  VSIStatBufL st;
  // No rejected write may have created the file.
  EXPECT_NE(VSIStatL(path, &st), 0);
}

TEST(CFiles, OperationFailuresAndTheirStatus) {
  const Tiles tiles(1);
  void* blob = k_untouched;
  size_t len = k_untouched_len;

  // A file that cannot be opened counts as a format error, not as an argument error like the other
  // failures in this test.
  EXPECT_EQ(mavo_index_file("/vsimem/capi_files/missing.tif", &blob, &len), MAVO_ERR_FORMAT);
  EXPECT_EQ(last_error(), "could not open: /vsimem/capi_files/missing.tif");

  mavo_write_desc d = desc(16, 16, 16, 1);
  // One 16 by 16 tile of one band needs one frame, so a count of 0 is refused even though the
  // arrays are valid.
  EXPECT_EQ(mavo_write("/vsimem/capi_files/zero.tif", &d, tiles.ptrs.data(), tiles.sizes.data(), 0,
                       &blob, &len),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "expected 1 frames for this grid, got 0");

  const double t[6] = {1, 0, 0, 0, -1, 0};
  struct Pairing {
    const double* transform;
    const char* srs;
  };
  // An empty srs counts as absent, so a transform with "" fails like one with null. The write and
  // the offset query must refuse the pair with the same text.
  for (const Pairing p : {Pairing{t, nullptr}, Pairing{t, ""}, Pairing{nullptr, "EPSG:4326"}}) {
    d.transform = p.transform;
    d.srs = p.srs;
    EXPECT_EQ(mavo_write("/vsimem/capi_files/pair.tif", &d, tiles.ptrs.data(), tiles.sizes.data(),
                         1, &blob, &len),
              MAVO_ERR_ARGUMENT);
    EXPECT_EQ(last_error(), "transform and srs must be given together");
    uint64_t offset = 0;
    EXPECT_EQ(mavo_write_base_offset(&d, &offset), MAVO_ERR_ARGUMENT);
    EXPECT_EQ(last_error(), "transform and srs must be given together");
  }
  EXPECT_EQ(blob, k_untouched);
  EXPECT_EQ(len, k_untouched_len);

  void *k = k_untouched, *dbl = k_untouched, *a = k_untouched;
  size_t kl = 0, dl = 0, al = 0;
  EXPECT_EQ(mavo_geokeys("no crs at all", 0, &k, &kl, &dbl, &dl, &a, &al), MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), "unrecognised CRS: no crs at all");
  EXPECT_EQ(k, k_untouched);
}

TEST(CFiles, OwnTextReplacesACapturedGdalMessage) {
  // A /vsimem file over a buffer it does not own cannot grow; GDAL reports
  // that as a failure, and the writer's own text replaces it.
  static uint8_t buffer[16];
  const char* path = "/vsimem/capi_files/fixed.tif";
  // Closing the handle leaves the file in place under its path. FALSE keeps ownership of the
  // buffer with the test, so the 16 bytes are also the file's upper limit.
  VSIFCloseL(VSIFileFromMemBuffer(path, buffer, sizeof buffer, FALSE));
  const Tiles tiles(1);
  mavo_write_desc d = desc(16, 16, 16, 1);
  void* blob = k_untouched;
  size_t len = 0;
  EXPECT_EQ(mavo_write(path, &d, tiles.ptrs.data(), tiles.sizes.data(), 1, &blob, &len),
            MAVO_ERR_ARGUMENT);
  EXPECT_EQ(last_error(), std::string("write to ") + path + " failed");
  VSIStatBufL st;
  // The failed write also removes the path, although the file existed before the call.
  EXPECT_NE(VSIStatL(path, &st), 0);
}

TEST(CFiles, PixelIsPointIsAnyNonZero) {
  auto keys_for = [](int pixel_is_point) {
    void *k = nullptr, *dbl = nullptr, *a = nullptr;
    size_t kl = 0, dl = 0, al = 0;
    // EXPECT instead of ASSERT, because a fatal assertion returns without a value and this lambda
    // has to return one.
    EXPECT_EQ(mavo_geokeys("EPSG:32633", pixel_is_point, &k, &kl, &dbl, &dl, &a, &al), MAVO_OK);
    // Copied before the release below, so the key payloads can be compared after the library's
    // memory is gone.
    std::vector<uint8_t> out(static_cast<uint8_t*>(k), static_cast<uint8_t*>(k) + kl);
    // A UTM zone needs no double parameters: a null payload.
    EXPECT_EQ(dbl, nullptr);
    EXPECT_EQ(dl, 0u);
    EXPECT_NE(k, nullptr);
    EXPECT_EQ(kl % 2, 0u);
    mavo_free(k);
    mavo_free(dbl);
    mavo_free(a);
    return out;
  };
  const auto area = keys_for(0);
  // 1, -1 and 2 must give the same keys, and these must differ from the keys for 0; together this
  // rules out a comparison with exactly 1.
  EXPECT_EQ(keys_for(1), keys_for(-1));
  EXPECT_EQ(keys_for(2), keys_for(1));
  EXPECT_NE(keys_for(1), area);
}

TEST(CFiles, GeoreferencedWriteWithNullSrsTextIsPlain) {
  const char* path = "/vsimem/capi_files/plain.tif";
  mavo_write_desc d = desc(16, 16, 16, 1);
  // Both null is a valid pair and means no georeferencing; only one without the other is refused.
  d.srs = nullptr;
  d.transform = nullptr;
  const Tiles tiles(1);
  void* blob = nullptr;
  size_t len = 0;
  ASSERT_EQ(mavo_write(path, &d, tiles.ptrs.data(), tiles.sizes.data(), 1, &blob, &len), MAVO_OK);
  mavo_header_info info{};
  mavo_spec* spec = nullptr;
  ASSERT_EQ(mavo_spec_parse(blob, len, &spec), MAVO_OK);
  ASSERT_EQ(mavo_spec_header(spec, &info), MAVO_OK);
  // In BigTIFF terms: 16 bytes of header, 8 for the entry count, 13 * 20 for the entries and 8 for
  // the next directory's offset make 292, so the tile follows directly.
  EXPECT_EQ(info.first_tile_offset, 292u);  // 13 entries, every value inline
  mavo_spec_destroy(spec);
  mavo_free(blob);
  VSIUnlink(path);
}

TEST(CFiles, SetDataPathsLeavesTheLastError) {
  mavo_write_desc d = desc(0, 16, 16, 1);
  uint64_t offset = 0;
  // A zero width provokes a known failure, which gives the test a text to preserve.
  ASSERT_EQ(mavo_write_base_offset(&d, &offset), MAVO_ERR_ARGUMENT);
  // Copied into a string, since the text behind the library's pointer could change in the calls
  // that follow.
  const std::string before = last_error();
  mavo_set_data_paths(nullptr, nullptr);
  mavo_set_data_paths("", "");
  EXPECT_EQ(last_error(), before);
}

}  // namespace
