/*
 * Builds tiled container files from pseudo-random samples and works out what a read of them should
 * return. Samples pass through make_frames, which cuts and compresses the tiles, and then through
 * write_test_file, which stores them and parses the resulting header. Both steps need the same
 * ImageSpec, since the frames carry no position and are matched to tiles by their order alone.
 * Small helpers read, patch or truncate files through GDAL's VSI layer, and failures surface as
 * std::runtime_error.
 */
#include "support/test_files.hpp"

#include <cpl_vsi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "core/format/dtype.hpp"
#include "core/write/container_writer.hpp"
#include "core/write/write_desc.hpp"
#include "support/openzl_frames.hpp"

namespace mavo_test {
namespace {

void check(ZL_Report r, const char* what) {
  if (ZL_isError(r)) throw std::runtime_error(std::string("OpenZL: ") + what);
}

// A custom transform that passes its numeric input through unchanged.
ZL_Report pass_through(ZL_Encoder* e, const ZL_Input* in) noexcept {
  const size_t n = ZL_Input_numElts(in);
  const size_t width = ZL_Input_eltWidth(in);
  ZL_Output* out = ZL_Encoder_createTypedStream(e, 0, n, width);
  if (out == nullptr) return ZL_returnError(ZL_ErrorCode_allocation);
  // An empty input skips the copy, as its pointers may be null.
  if (n != 0) std::memcpy(ZL_Output_ptr(out), ZL_Input_ptr(in), n * width);
  const ZL_Report r = ZL_Output_commit(out, n);
  if (ZL_isError(r)) return r;
  return ZL_returnValue(1);
}

constexpr ZL_Type k_numeric[] = {ZL_Type_numeric};

// Builds a one-node graph: pass_through registered under ctid, with its output fed to ZSTD.
// Decoding the frame therefore needs a decoder registered for that ctid.
std::vector<uint8_t> compress_custom(const void* data, size_t width, size_t count, uint32_t ctid,
                                     int format_version) {
  std::unique_ptr<ZL_Compressor, decltype(&ZL_Compressor_free)> c(ZL_Compressor_create(),
                                                                  ZL_Compressor_free);
  // Declared after the compressor so that it is destroyed first, while the compressor it refers to
  // still exists.
  std::unique_ptr<ZL_CCtx, decltype(&ZL_CCtx_free)> cctx(ZL_CCtx_create(), ZL_CCtx_free);
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_formatVersion, format_version),
        "format version");
  // Small or incompressible inputs would otherwise be stored raw, without
  // the transform.
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_minStreamSize, -1), "min stream size");
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_storeOnExpansion, ZL_TernaryParam_disable),
        "store on expansion");
  ZL_TypedEncoderDesc desc{};
  desc.gd.CTid = ctid;
  desc.gd.inStreamType = ZL_Type_numeric;
  desc.gd.outStreamTypes = k_numeric;
  desc.gd.nbOutStreams = 1;
  desc.transform_f = pass_through;
  desc.name = "test.pass_through";
  const ZL_NodeID node = ZL_Compressor_registerTypedEncoder(c.get(), &desc);
  const ZL_GraphID graph =
      ZL_Compressor_registerStaticGraph_fromNode1o(c.get(), node, ZL_GRAPH_ZSTD);
  check(ZL_Compressor_selectStartingGraphID(c.get(), graph), "starting graph");
  check(ZL_CCtx_refCompressor(cctx.get(), c.get()), "refCompressor");
  return compress_numeric_on(cctx.get(), data, width, count);
}

uint8_t dtype_bits(mavo_dtype dtype) {
  size_t n = 0;
  const mavo_dtype_info* rows = mavo::dtype_table(&n);
  // mavo_dtype values count from 1 and table rows from 0, so value 3 reads row 2. A dtype of 0
  // would index outside the table.
  return rows[static_cast<size_t>(dtype) - 1].bits;
}

}  // namespace

// A 4-bit type gives 4 / 8 = 0, raised to 1; a 32-bit type gives 4.
size_t sample_bytes(mavo_dtype dtype) { return std::max<size_t>(1, dtype_bits(dtype) / 8u); }

std::vector<uint8_t> make_samples(const ImageSpec& image, uint32_t seed) {
  const size_t bps = sample_bytes(image.dtype);
  const unsigned bits = dtype_bits(image.dtype);
  std::vector<uint8_t> out(size_t{image.bands} * image.height * image.width * bps);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  if (bits < 8) {
    // Clears the bits above the sample: with 4 bits the mask is 15, so 0xb7 becomes 0x07.
    for (auto& b : out) b &= static_cast<uint8_t>((1u << bits) - 1);
  }
  if (image.dtype == MAVO_DTYPE_FLOAT32 || image.dtype == MAVO_DTYPE_CFLOAT32 ||
      image.dtype == MAVO_DTYPE_FLOAT64) {
    // Real numbers, so that a mismatch reads sensibly in a failure message.
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    if (image.dtype == MAVO_DTYPE_FLOAT64) {
      for (size_t i = 0; i < out.size(); i += 8) {
        const double v = dist(gen);
        std::memcpy(&out[i], &v, 8);
      }
    } else {
      // Steps by 4 bytes rather than by sample, so a complex sample gets two separate floats, one
      // for each part.
      for (size_t i = 0; i < out.size(); i += 4) {
        const float v = static_cast<float>(dist(gen));
        std::memcpy(&out[i], &v, 4);
      }
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> make_frames(const ImageSpec& image,
                                              const std::vector<uint8_t>& samples,
                                              const FrameSpec& frame) {
  const size_t bps = sample_bytes(image.dtype);
  // Rounds up, so that a partial tile at the edge counts: width 100 with tile 64 gives 163 / 64 =
  // 2 columns. tile must not be 0.
  const uint32_t tiles_x = (image.width + image.tile - 1) / image.tile;
  const uint32_t tiles_y = (image.height + image.tile - 1) / image.tile;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> tile;
  for (uint32_t ty = 0; ty < tiles_y; ++ty) {
    for (uint32_t tx = 0; tx < tiles_x; ++tx) {
      // Crops at the right edge: in that example column 1 is min(64, 100 - 64) = 36 samples wide.
      const uint32_t cw = std::min<uint32_t>(image.tile, image.width - tx * image.tile);
      const uint32_t ch = std::min<uint32_t>(image.tile, image.height - ty * image.tile);
      // Bands vary fastest, then tile columns, then tile rows. Changing the loop order would hand
      // the writer frames for the wrong tiles.
      for (uint16_t b = 0; b < image.bands; ++b) {
        tile.resize(size_t{cw} * ch * bps);
        for (uint32_t r = 0; r < ch; ++r) {
          // samples holds whole bands one after another. In an image 100 wide and 80 high with
          // tile 64, b = 1, ty = 1, tx = 1 and r = 0 start at sample (80 + 64) * 100 + 64 = 14464.
          const size_t src =
              ((size_t{b} * image.height + ty * image.tile + r) * image.width + tx * image.tile) *
              bps;
          std::memcpy(&tile[size_t{r} * cw * bps], &samples[src], size_t{cw} * bps);
        }
        const size_t count = size_t{cw} * ch;
        switch (frame.kind) {
          case FrameKind::numeric:
            // 16-byte samples go as two 8-byte numbers: OpenZL's widest.
            frames.push_back(compress_numeric(tile.data(), std::min<size_t>(bps, 8),
                                              count * (bps > 8 ? 2 : 1), frame.format_version,
                                              frame.graph));
            break;
          case FrameKind::serial:
            frames.push_back(compress_serial(tile.data(), tile.size(), frame.format_version));
            break;
          case FrameKind::custom:
            frames.push_back(
                compress_custom(tile.data(), bps, count, frame.ctid, frame.format_version));
            break;
        }
      }
    }
  }
  return frames;
}

TestFile write_test_file(const std::string& path, const ImageSpec& image,
                         const std::vector<std::vector<uint8_t>>& frames) {
  mavo::WriteDesc desc;
  desc.width = image.width;
  desc.height = image.height;
  desc.tile_size = image.tile;
  desc.samples_per_pixel = image.bands;
  desc.dtype = image.dtype;
  // These pointers only borrow the frames' memory, so frames must stay unchanged until write_file
  // returns.
  std::vector<const uint8_t*> tiles;
  std::vector<uint64_t> sizes;
  for (const auto& f : frames) {
    tiles.push_back(f.data());
    sizes.push_back(f.size());
  }
  auto blob = mavo::write_file(path.c_str(), desc, tiles.data(), sizes.data(), tiles.size());
  if (!blob) throw std::runtime_error("write_file: " + blob.error());
  auto header = mavo::parse_blob(*blob);
  if (!header)
    throw std::runtime_error("parse_blob: " + std::string(mavo::describe(header.error())));
  return TestFile{path, std::move(*blob), std::move(*header)};
}

TestFile make_test_file(const std::string& path, const ImageSpec& image,
                        const std::vector<uint8_t>& samples, const FrameSpec& frame) {
  return write_test_file(path, image, make_frames(image, samples, frame));
}

// Writes a blob by hand and parses it, so the Header comes from the same parser as a real one
// although no tile data exists. The fixed part takes 26 bytes and each tile 4 more: a 100 by 100
// image with tile 64 and 3 bands has 2 * 2 * 3 = 12 tiles, hence 74 bytes.
mavo::Header synthetic_header(const ImageSpec& image, uint32_t first_tile_offset,
                              uint32_t tile_size) {
  size_t n = 0;
  const mavo_dtype_info& row = mavo::dtype_table(&n)[static_cast<size_t>(image.dtype) - 1];
  const uint64_t tiles = uint64_t{(image.width + image.tile - 1) / image.tile} *
                         ((image.height + image.tile - 1) / image.tile) * image.bands;
  std::vector<uint8_t> blob;
  // Appends the lowest byte first on any host: put(1000, 4) adds e8 03 00 00.
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(mavo::k_blob_magic, 4);
  put(mavo::k_blob_version, 2);
  put(image.width, 4);
  put(image.height, 4);
  put(image.tile, 2);
  put(image.tile, 2);
  put(image.bands, 2);
  put(row.bits, 1);
  put(row.sample_format, 1);
  put(first_tile_offset, 4);
  for (uint64_t i = 0; i < tiles; ++i) put(tile_size, 4);
  auto header = mavo::parse_blob(blob);
  if (!header) throw std::runtime_error(std::string(mavo::describe(header.error())));
  return std::move(*header);
}

std::string vsimem_path(const std::string& stem) {
  // The atomic counter gives each call in the process its own number, so equal stems do not
  // collide even across threads.
  static std::atomic<unsigned> counter{0};
  return "/vsimem/mavo_test_" + std::to_string(counter++) + "_" + stem + ".tif";
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  VSILFILE* fp = VSIFOpenL(path.c_str(), "rb");
  if (fp == nullptr) throw std::runtime_error("cannot open " + path);
  VSIFSeekL(fp, 0, SEEK_END);
  // The position after seeking to the end is the file size; the second seek goes back to the start
  // for the read.
  std::vector<uint8_t> data(VSIFTellL(fp));
  VSIFSeekL(fp, 0, SEEK_SET);
  const size_t got = VSIFReadL(data.data(), 1, data.size(), fp);
  // Closed before the length check, so the throw below does not leak the handle.
  VSIFCloseL(fp);
  if (got != data.size()) throw std::runtime_error("cannot read " + path);
  return data;
}

void patch_file(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  // This mode keeps the existing bytes and requires the file to exist; a "w" mode would empty it
  // first.
  VSILFILE* fp = VSIFOpenL(path.c_str(), "r+b");
  if (fp == nullptr) throw std::runtime_error("cannot open " + path);
  const bool ok = VSIFSeekL(fp, offset, SEEK_SET) == 0 &&
                  VSIFWriteL(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  VSIFCloseL(fp);
  if (!ok) throw std::runtime_error("cannot patch " + path);
}

void truncate_file(const std::string& path, uint64_t size) {
  VSILFILE* fp = VSIFOpenL(path.c_str(), "r+b");
  if (fp == nullptr) throw std::runtime_error("cannot open " + path);
  const bool ok = VSIFTruncateL(fp, size) == 0;
  VSIFCloseL(fp);
  if (!ok) throw std::runtime_error("cannot truncate " + path);
}

// dst must already be large enough for the whole layout. Only the cells of this window are
// written, so several images can be placed into one buffer through different positions.
void place_window(std::vector<uint8_t>& dst, const ImageSpec& image,
                  const std::vector<uint8_t>& samples, std::span<const int> bands, int y_off,
                  int y_size, int x_off, int x_size, const mavo::LayoutPlan& layout,
                  int64_t position) {
  const size_t bps = sample_bytes(image.dtype);
  const auto& s = layout.strides;
  for (size_t k = 0; k < bands.size(); ++k) {
    for (int r = 0; r < y_size; ++r) {
      for (int c = 0; c < x_size; ++c) {
        // Band numbers count from 1, hence the minus 1. With width 10, height 8 and 2-byte
        // samples, band 2 at row 1 and column 3 is ((8 + 1) * 10 + 3) * 2 = byte 186.
        const size_t src =
            ((size_t(bands[k] - 1) * image.height + size_t(y_off + r)) * image.width +
             size_t(x_off + c)) *
            bps;
        // The strides count samples, not bytes; bps is applied only when dst is indexed. k is the
        // place in the bands list, not the band number, so the output follows the order of the
        // list.
        const int64_t at = position * s[mavo::k_axis_n] + int64_t(k) * s[mavo::k_axis_b] +
                           int64_t(r) * s[mavo::k_axis_y] + int64_t(c) * s[mavo::k_axis_x];
        std::memcpy(&dst[size_t(at) * bps], &samples[src], bps);
      }
    }
  }
}

}  // namespace mavo_test
