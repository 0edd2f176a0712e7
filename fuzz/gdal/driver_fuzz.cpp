// The MAVO driver's Open with the "MAVO_HEADER" option and RasterIO over a
// blob, a file and a request fuzzed together. A native-size, native-type
// read must hold what the library's own window read gives.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/format/header_blob.hpp"
#include "core/gdal/driver.hpp"
#include "core/read/layout.hpp"
#include "core/read/window_read.hpp"
#include "support/fuzz_input.hpp"

namespace {

// Opens a fuzzed file through the MAVO GDAL driver, with the fuzzed blob passed as an open option,
// and issues one request on it. Depending on a flag, that is a single block read or a RasterIO
// call with its own buffer size, type and spacing. When RasterIO succeeds without scaling, type
// conversion or interleaving, the library's window read of the same samples must give identical
// bytes. The closer ends the dataset's life on each return path.
struct DatasetCloser {
  GDALDatasetH ds;
  ~DatasetCloser() {
    if (ds != nullptr) GDALClose(ds);
  }
};

// The fast path against the library's window read of the same samples.
void expect_same_as_window(const std::string& path, std::span<const uint8_t> blob,
                           const std::vector<int>& bands, const mavo_fuzz::DriverRecord& r,
                           const std::vector<uint8_t>& got) {
  auto header = mavo::parse_blob(blob);
  if (!header) mavo_fuzz::fail("the driver opened a blob that does not parse");
  // One image in band, row, column order is the arrangement that the non-interleaved spacings of
  // run_one produce, so the buffers can be compared whole.
  auto layout = mavo::compile_layout("b y x", 1, int64_t(bands.size()), r.y_size, r.x_size);
  if (!layout) mavo_fuzz::fail("layout");
  std::vector<uint8_t> expected(got.size());
  const mavo::Status ok = mavo::read_window(path.c_str(), *header, bands, r.y_off, r.y_size,
                                            r.x_off, r.x_size, *layout, expected.data(), 1);
  mavo::take_read_status();
  if (!ok) mavo_fuzz::fail("the window read fails where the driver read");
  if (expected != got) mavo_fuzz::fail("the driver and the window read differ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The driver must be registered before the first input, because GDALOpenEx is told to use it by
  // name.
  mavo::register_driver();
  CPLSetErrorHandler(CPLQuietErrorHandler);
  return 0;
}

namespace {

void run_one(const uint8_t* data, size_t size) {
  mavo_fuzz::Input in(data, size);
  const auto blob = in.bytes(in.take<uint16_t>());
  const mavo_fuzz::DriverRecord r = mavo_fuzz::DriverRecord::take(in);
  const mavo_fuzz::MemFile file("driver_fuzz.tif", in.rest());

  // Open options are C strings, and raw blob bytes may contain a NUL, hence base64. The text is
  // copied into header_option before it is freed.
  char* b64 = CPLBase64Encode(int(blob.size()), blob.data());
  const std::string header_option = std::string("MAVO_HEADER=") + b64;
  CPLFree(b64);
  const char* threads_option = (r.threads & 1) ? "NUM_THREADS=2" : "NUM_THREADS=1";
  const char* options[] = {header_option.c_str(), threads_option, nullptr};
  // Restricts the open to this driver, so that other GDAL formats do not probe the bytes.
  const char* drivers[] = {"MAVO", nullptr};
  // Declared after file, so it is destroyed first: the dataset closes before its memory file is
  // unlinked.
  const DatasetCloser ds{
      GDALOpenEx(file.path(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, options, nullptr)};
  if (ds.ds == nullptr) return;

  GDALRasterBandH band1 = GDALGetRasterBand(ds.ds, 1);
  const GDALDataType native = GDALGetRasterDataType(band1);
  // A non-zero multiple of GDT_TypeCount wraps to GDT_Unknown, whose size is 0, and the test below
  // drops it.
  const GDALDataType type = r.buf_type == 0 ? native : GDALDataType(r.buf_type % GDT_TypeCount);
  const int type_size = GDALGetDataTypeSizeBytes(type);
  if (type_size == 0) return;

  if (r.flags & 1) {
    int bw = 0;
    int bh = 0;
    GDALGetBlockSize(band1, &bw, &bh);
    const uint64_t block = uint64_t(bw) * uint64_t(bh) * GDALGetDataTypeSizeBytes(native);
    if (block > mavo_fuzz::k_max_read_bytes) return;
    std::vector<uint8_t> buf(block);
    // The modulus is one more than the block count, so the index just past the edge is tried too:
    // width 100 with 32-wide blocks has 4 blocks and gives 0 to 4.
    const int bx = r.x_off % ((GDALGetRasterXSize(ds.ds) + bw - 1) / bw + 1);
    const int by = r.y_off % ((GDALGetRasterYSize(ds.ds) + bh - 1) / bh + 1);
    (void)GDALReadBlock(band1, bx, by, buf.data());
    return;
  }

  std::vector<int> bands(r.bands, r.bands + (r.n_bands == 0 ? 1 : r.n_bands));
  const int buf_x = r.buf_x == 0 ? r.x_size : r.buf_x;
  const int buf_y = r.buf_y == 0 ? r.y_size : r.buf_y;
  const uint64_t bytes = uint64_t(buf_x) * buf_y * type_size * bands.size();
  if (bytes == 0 || bytes > mavo_fuzz::k_max_read_bytes) return;
  std::vector<uint8_t> buf(bytes);
  const bool interleaved = (r.flags & 2) != 0;
  const GSpacing pixel = interleaved ? GSpacing(type_size) * GSpacing(bands.size()) : type_size;
  const GSpacing line = pixel * buf_x;
  const GSpacing band_spacing = interleaved ? type_size : line * buf_y;
  // Clears older errors, which could otherwise satisfy the check after a failed call.
  CPLErrorReset();
  const CPLErr err = GDALDatasetRasterIOEx(ds.ds, GF_Read, r.x_off, r.y_off, r.x_size, r.y_size,
                                           buf.data(), buf_x, buf_y, type, int(bands.size()),
                                           bands.data(), pixel, line, band_spacing, nullptr);
  // A failed call leaves its error on the calling thread, pooled or not.
  if (err != CE_None && CPLGetLastErrorType() != CE_Failure) {
    mavo_fuzz::fail("RasterIO failed without an error on the calling thread");
  }
  if (err == CE_None && !interleaved && type == native && buf_x == r.x_size && buf_y == r.y_size) {
    expect_same_as_window(file.path(), blob, bands, r, buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_one(data, size);
  mavo_fuzz::keep_dependency_refusals(data, size);
  return 0;
}
