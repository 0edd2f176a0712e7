// Writes the seed corpora of every fuzz target into one folder per target:
// small container files whose frames use plain OpenZL graphs (with and
// without checksums) and each of the fifteen codecs, their blobs, layout
// patterns, and the argument records the read targets start with.
#include <openzl/openzl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/format/blob_builder.hpp"
#include "core/format/dtype.hpp"
#include "support/fuzz_input.hpp"
#include "support/openzl_frames.hpp"
#include "support/test_files.hpp"
#include "support/tolvi_encoders_joins.hpp"
#include "support/tolvi_encoders_predictors.hpp"

namespace fs = std::filesystem;
using mavo_fuzz::put;
using mavo_fuzz::put_bytes;
using mavo_test::ImageSpec;
using mavo_test::TestStream;

namespace {

// Set once by main before any seed is written; write_seed reads it for each path, so it must hold
// the folder before the first call.
fs::path g_root;

// Creates the target's folder on demand and truncates a file of the same name, so two seeds of one
// target need different names or the later one replaces the earlier.
void write_seed(const char* target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream in a failed state and turns the write into a no-op, so this
  // one test after the write covers the open as well.
  if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

// Turns an OpenZL error report into an exception, which main catches to end the run with status 1.
void check(ZL_Report r, const char* what) {
  if (ZL_isError(r)) throw std::runtime_error(std::string("OpenZL: ") + what);
}

// One compressor per frame; without checksums a mutated frame reaches the
// decoders instead of failing the checksum test.
using GraphMaker = std::function<ZL_GraphID(ZL_Compressor*)>;

std::vector<uint8_t> compress_tile(const TestStream& tile, const GraphMaker& graph,
                                   bool checksums) {
  std::unique_ptr<ZL_Compressor, decltype(&ZL_Compressor_free)> c(ZL_Compressor_create(),
                                                                  ZL_Compressor_free);
  // Declared after the compressor so that it is destroyed first: the context refers to the
  // compressor from refCompressor on.
  std::unique_ptr<ZL_CCtx, decltype(&ZL_CCtx_free)> cctx(ZL_CCtx_create(), ZL_CCtx_free);
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_formatVersion, 24), "format version");
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_minStreamSize, -1), "min stream size");
  // With this off, a small tile that the graph makes larger still comes out encoded by that graph,
  // so the seed keeps exercising the codec it is named after.
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_storeOnExpansion, ZL_TernaryParam_disable),
        "store on expansion");
  if (!checksums) {
    check(ZL_Compressor_setParameter(c.get(), ZL_CParam_contentChecksum, ZL_TernaryParam_disable),
          "content checksum");
    check(
        ZL_Compressor_setParameter(c.get(), ZL_CParam_compressedChecksum, ZL_TernaryParam_disable),
        "compressed checksum");
  }
  // The maker gets this very compressor because a custom graph has to be registered in the
  // compressor that uses it; a maker for a built-in graph can ignore the argument.
  check(ZL_Compressor_selectStartingGraphID(c.get(), graph(c.get())), "starting graph");
  check(ZL_CCtx_refCompressor(cctx.get(), c.get()), "refCompressor");
  return mavo_test::compress_numeric_on(cctx.get(), tile.bytes.data(), tile.width, tile.count());
}

using FrameMaker = std::function<std::vector<uint8_t>(const TestStream& tile, uint32_t row_len)>;

// One frame per tile and band in storage order, tiles cropped at the edge.
std::vector<std::vector<uint8_t>> frames_of(const ImageSpec& image,
                                            const std::vector<uint8_t>& samples,
                                            const FrameMaker& make) {
  // Assumes a whole number of bytes per sample. The 4-bit image in containers() therefore takes
  // its frames from make_frames instead.
  const size_t bps = mavo_test::sample_bytes(image.dtype);
  std::vector<std::vector<uint8_t>> frames;
  // The test on the tile's origin rounds the grid up: a side of 40 with tiles of 16 gives origins
  // 0, 16 and 32, so three tiles.
  for (uint32_t ty = 0; ty * image.tile < image.height; ++ty) {
    for (uint32_t tx = 0; tx * image.tile < image.width; ++tx) {
      // The last tile of a row or column keeps only what is left of the image, for example 40 - 2
      // * 16 = 8 samples. Nothing is padded.
      const uint32_t cw = std::min<uint32_t>(image.tile, image.width - tx * image.tile);
      const uint32_t ch = std::min<uint32_t>(image.tile, image.height - ty * image.tile);
      for (uint16_t b = 0; b < image.bands; ++b) {
        // The element width stops at 8 bytes, so a 16-byte sample is handed over as 8-byte
        // elements, while the byte buffer still has room for the full samples.
        TestStream tile{std::min<size_t>(bps, 8), std::vector<uint8_t>(size_t{cw} * ch * bps)};
        for (uint32_t r = 0; r < ch; ++r) {
          // The samples lie band after band, each in row order. With width 40, height 20 and
          // 2-byte samples, the first row of band 1 in tile row 1, column 2 starts at ((20 + 16) *
          // 40 + 32) * 2 = byte 2944. The size_t band widens the whole sum.
          const size_t src =
              ((size_t{b} * image.height + ty * image.tile + r) * image.width + tx * image.tile) *
              bps;
          std::memcpy(&tile.bytes[size_t{r} * cw * bps], &samples[src], size_t{cw} * bps);
        }
        // The cropped width goes along because an encoder that looks at the row above needs the
        // tile's real row length, not the nominal tile size.
        frames.push_back(make(tile, cw));
      }
    }
  }
  return frames;
}

// Keeps the finished file next to its header blob and the image description, since the seed
// writers derive their windows and band lists from the image and then append the raw bytes.
struct Container {
  std::string name;
  ImageSpec image;
  std::vector<uint8_t> blob;
  std::vector<uint8_t> file;
};

// Goes through GDAL's in-memory file system: the file is written, read back whole and unlinked, so
// the container owns its bytes and no temporary file is left behind.
Container write_container(const std::string& name, const ImageSpec& image,
                          const std::vector<std::vector<uint8_t>>& frames) {
  const std::string path = mavo_test::vsimem_path(name);
  const mavo_test::TestFile f = mavo_test::write_test_file(path, image, frames);
  Container c{name, image, f.blob, mavo_test::read_bytes(path)};
  VSIUnlink(path.c_str());
  return c;
}

// The graph ID is a built-in one, valid in any compressor, so the same value serves the new
// compressor that compress_tile makes for each tile.
Container plain(const std::string& name, const ImageSpec& image, ZL_GraphID graph, bool checksums) {
  const auto samples = mavo_test::make_samples(image, 7);
  return write_container(name, image, frames_of(image, samples, [&](const TestStream& t, uint32_t) {
                           return compress_tile(
                               t, [&](ZL_Compressor*) { return graph; }, checksums);
                         }));
}

// A codec's encoder as the head of the graph, its outputs through zstd.
Container codec(const std::string& name, const ImageSpec& image, uint32_t ctid, size_t outputs,
                std::function<mavo_test::EncodedNode(const TestStream&)> encode) {
  // Each frame gets a builder of its own. The output count is passed both to the node and to the
  // graph, so it has to match the number of streams that encode returns.
  const auto samples = mavo_test::make_samples(image, 11);
  return write_container(name, image, frames_of(image, samples, [&](const TestStream& t, uint32_t) {
                           mavo_test::TolviFrameBuilder b;
                           return b.compress(b.graph(b.node(ctid, outputs, encode), outputs), t);
                         }));
}

// Works like plain, but registers the predictor's graph anew for every tile, because the row
// length is part of its parameters and differs at the right edge.
Container predictor(mavo_test::Predictor p, const ImageSpec& image) {
  const auto samples = mavo_test::make_samples(image, 13);
  return write_container(
      std::string("codec_") + mavo_test::predictor_name(p), image,
      frames_of(image, samples, [&](const TestStream& t, uint32_t row_len) {
        mavo_test::PredictorParams params;
        // For an image 40 wide with tiles of 16 this is 16, 16 and then 8; a fixed 16 would make
        // the last tile predict from the wrong neighbours.
        params.row_len = row_len;
        params.shift = 2;
        params.weights = {2, 1, 1, 0};
        return compress_tile(
            t, [&](ZL_Compressor* c) { return mavo_test::register_predictor_graph(c, p, params); },
            false);
      }));
}

// The order matters at the front: args_seeds and main take element 1 as the base of the huge-tile
// seeds, and huge_tile declares 16-bit samples, so that place must stay with a 16-bit image. The
// names become file names and must be unique.
std::vector<Container> containers() {
  const ImageSpec rgb{40, 24, 16, 3, MAVO_DTYPE_UINT8};
  const ImageSpec u16{32, 32, 16, 1, MAVO_DTYPE_UINT16};
  const ImageSpec u16_edges{40, 20, 16, 2, MAVO_DTYPE_UINT16};
  const ImageSpec f32{32, 16, 16, 1, MAVO_DTYPE_FLOAT32};
  std::vector<Container> out;
  // The one call of plain that leaves the checksums on; the others let changed bytes get past the
  // checksum test.
  out.push_back(plain("zstd_rgb_checksummed", rgb, ZL_GRAPH_ZSTD, true));
  out.push_back(plain("zstd_u16_edges", u16_edges, ZL_GRAPH_ZSTD, false));
  out.push_back(plain("generic_u16", u16, ZL_GRAPH_COMPRESS_GENERIC, false));
  out.push_back(plain("store_f32", f32, ZL_GRAPH_STORE, false));
  out.push_back(plain("zstd_cfloat64", {16, 16, 16, 1, MAVO_DTYPE_CFLOAT64}, ZL_GRAPH_ZSTD, false));
  out.push_back(plain("zstd_int64", {20, 17, 16, 1, MAVO_DTYPE_INT64}, ZL_GRAPH_ZSTD, false));
  {
    const ImageSpec u4{32, 32, 16, 1, MAVO_DTYPE_UINT4};
    out.push_back(write_container("zstd_uint4", u4,
                                  mavo_test::make_frames(u4, mavo_test::make_samples(u4, 3))));
    const ImageSpec serial{16, 16, 16, 1, MAVO_DTYPE_UINT8};
    out.push_back(write_container("serial_v12", serial,
                                  mavo_test::make_frames(serial, mavo_test::make_samples(serial, 5),
                                                         {12, mavo_test::FrameKind::serial})));
  }
  // This image is no multiple of the tile size in either direction, so each predictor also meets
  // short rows and short tiles.
  for (mavo_test::Predictor p : mavo_test::k_predictors) out.push_back(predictor(p, u16_edges));
  using namespace mavo_test;
  out.push_back(
      codec("codec_deinterleave", u16_edges, k_ctid_deinterleave, 2, deinterleave_encode));
  out.push_back(codec("codec_binoffset", u16, k_ctid_binoffset, 2, [](const TestStream& s) {
    return binoffset_encode(s, {{0, 8}, {0, 16}});
  }));
  out.push_back(codec("codec_intmult", u16, k_ctid_intmult, 2,
                      [](const TestStream& s) { return intmult_encode(s, 7); }));
  out.push_back(codec("codec_floatquant", f32, k_ctid_floatquant, 2,
                      [](const TestStream& s) { return floatquant_encode(s, 3); }));
  out.push_back(codec("codec_floatmult", f32, k_ctid_floatmult, 2,
                      [](const TestStream& s) { return floatmult_encode(s, 0.25); }));
  out.push_back(codec("codec_nodata", u16_edges, k_ctid_nodata, 2,
                      [](const TestStream& s) { return nodata_encode(s, 0x1234); }));
  out.push_back(codec("codec_quant_linear", f32, k_ctid_quant_linear, 1,
                      [](const TestStream& s) { return quant_linear_encode(s, 9, 0, 0.5); }));
  out.push_back(codec("codec_quant_log", f32, k_ctid_quant_log, 1,
                      [](const TestStream& s) { return quant_log_encode(s, 9, 0, 0.01); }));
  out.push_back(codec("codec_quant_sqrt", f32, k_ctid_quant_sqrt, 1,
                      [](const TestStream& s) { return quant_sqrt_encode(s, 9, 0, 0.1, 1000.0); }));
  {
    // Nested: nodata restore over an interleave join.
    const auto samples = make_samples(u16, 17);
    out.push_back(write_container(
        "codec_nodata_over_deinterleave", u16,
        frames_of(u16, samples, [&](const TestStream& t, uint32_t) {
          TolviFrameBuilder b;
          const ZL_NodeID inner = b.node(k_ctid_deinterleave, 2, deinterleave_encode);
          const ZL_NodeID outer =
              b.node(k_ctid_nodata, 2, [](const TestStream& s) { return nodata_encode(s, 0); });
          // The graph is built from the leaves up: split sends both deinterleaved streams to zstd,
          // then becomes the successor of the nodata node's first output, while the second output
          // goes straight to zstd. Decoding runs the other way, with the join before the nodata
          // restore.
          const ZL_GraphID split = b.graph(inner, 2);
          return b.compress(b.graph(outer, {split, ZL_GRAPH_ZSTD}), t);
        })));
  }
  return out;
}

void blob_seeds(const std::vector<Container>& all) {
  for (const Container& c : all) write_seed("header_blob", c.name, c.blob);
  // Every element type over a small geometry.
  size_t rows = 0;
  const mavo_dtype_info* table = mavo::dtype_table(&rows);
  for (size_t i = 0; i < rows; ++i) {
    // These blobs have no file behind them; offset and sizes only have to be well formed for the
    // header parser.
    mavo::BlobFields f{40, 20, 16, 16, 2, table[i].bits, table[i].sample_format, 400};
    // The count must fit the grid above: 40 by 20 in tiles of 16 is 3 * 2 = 6 tiles, times 2 bands
    // gives 12 sizes.
    const std::vector<uint32_t> sizes(12, 33);
    write_seed("header_blob", std::string("dtype_") + table[i].name, mavo::encode_blob(f, sizes));
  }
}

void layout_seeds() {
  struct Case {
    const char* name;
    int64_t n, b, y, x;
    const char* pattern;
  };
  // Mixes valid patterns with malformed ones and extreme extents. In the overflow case 2^61 * 2 *
  // 2 = 2^63 is one more than int64_t can hold; near_overflow stays at 2^62 and fits.
  const Case cases[] = {
      {"plain", 1, 3, 100, 200, "b y x"},
      {"interleaved", 1, 3, 100, 200, "y x b"},
      {"grouped", 1, 3, 100, 200, "b (y x)"},
      {"one_group", 1, 3, 100, 200, "(b y x)"},
      {"stack", 4, 3, 100, 200, "n b y x"},
      {"n_last", 1, 3, 100, 200, " b y x n "},
      {"overflow", 1, int64_t{1} << 61, 2, 2, "b y x"},
      {"near_overflow", 1, int64_t{1} << 60, 2, 2, "(n b) y x"},
      {"nested", 1, 3, 100, 200, "((b) y x"},
      {"empty_group", 2, 3, 100, 200, "n b ( ) y x"},
      {"unbalanced", 1, 3, 100, 200, "(b y x"},
      {"repeat", 1, 3, 100, 200, "x y x z"},
      {"zero", 0, 3, 100, 200, "b y x"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> seed;
    for (int64_t e : {c.n, c.b, c.y, c.x}) put(seed, e);
    // The pattern goes last with neither length nor terminator, so it is whatever follows the four
    // extents.
    put_bytes(seed, {reinterpret_cast<const uint8_t*>(c.pattern), std::strlen(c.pattern)});
    write_seed("layout", c.name, seed);
  }
}

// The record of a read of the whole image, and of a window inside it.
std::vector<mavo_fuzz::ReadRecord> read_records(const ImageSpec& image) {
  mavo_fuzz::ReadRecord whole;
  whole.y_size = uint16_t(image.height);
  whole.x_size = uint16_t(image.width);
  // At most four bands are listed, and band numbers start at 1, so three bands give the list 1, 2,
  // 3.
  whole.n_bands = uint8_t(std::min<int>(image.bands, 4));
  for (int b = 0; b < whole.n_bands; ++b) whole.bands[b] = uint8_t(b + 1);
  mavo_fuzz::ReadRecord part = whole;
  // With width 40 and height 20 this covers rows 3 to 17 and columns 17 to 36, which crosses the
  // tile edges at row 16 and column 32.
  part.y_off = 3;
  part.y_size = uint16_t(image.height - 5);
  part.x_off = 17;
  part.x_size = uint16_t(image.width - 20);
  part.n_bands = 2;
  // Last band first, then band 1, so the order is reversed for a multi-band image; a single-band
  // image lists band 1 twice.
  part.bands[0] = uint8_t(image.bands);
  part.bands[1] = 1;
  part.pattern = 1;  // pixel-interleaved
  part.threads = 1;  // the pool
  // Copied from part after its changes, so it inherits the window, the band list and the thread
  // setting.
  mavo_fuzz::ReadRecord stack = part;
  stack.flags = 1 | (2 << 1);  // images 1, 2
  stack.pattern = 4;
  return {whole, part, stack};
}

void read_seeds(const std::vector<Container>& all) {
  for (const Container& c : all) {
    write_seed("indexer", c.name, c.file);
    const auto records = read_records(c.image);
    const bool subbyte = c.image.dtype == MAVO_DTYPE_UINT4;
    // A sub-byte image gets only record 0, the whole read; the others get all three, with the
    // index as the suffix of the seed's name.
    for (size_t i = 0; i < (subbyte ? 1 : records.size()); ++i) {
      std::vector<uint8_t> seed;
      // The record comes first and the file takes all remaining bytes, so no length has to be
      // stored.
      records[i].put_to(seed);
      put_bytes(seed, c.file);
      write_seed("window_read", c.name + "_" + std::to_string(i), seed);
    }
  }
}

// A blob of one 65535 x 65535 tile over the first frame of a small file: a
// 1 x 1 read must cost what the file holds, not a whole declared tile.
Container huge_tile(const Container& c) {
  // Reads the first tile's offset, stored little-endian in the last four bytes of the 26-byte blob
  // header. The casts keep the shifts unsigned, since a high top byte shifted by 24 would not fit
  // a signed int.
  const uint32_t first = uint32_t(c.blob[22]) | uint32_t(c.blob[23]) << 8 |
                         uint32_t(c.blob[24]) << 16 | uint32_t(c.blob[25]) << 24;
  // One tile covers the whole declared image, so exactly one size follows. Decoded in full it
  // would be 65535 * 65535 * 2 bytes, about 8.6 GB.
  mavo::BlobFields f{65535, 65535, 65535, 65535, 1, 16, 1, first};
  // The size table starts at byte 26 with four bytes per tile; taking the lower two is enough as
  // long as the first frame is under 65536 bytes.
  const uint32_t size = uint32_t(c.blob[26]) | uint32_t(c.blob[27]) << 8;
  const std::vector<uint32_t> sizes{size};
  return Container{c.name, c.image, mavo::encode_blob(f, sizes), c.file};
}

void args_seeds(const std::vector<Container>& all) {
  // Fixed order: blob, argument record, one length byte, pattern, file. The length byte limits a
  // pattern to 255 characters, and the file comes last because it runs to the end of the seed.
  auto seed_of = [](const Container& c, const mavo_fuzz::ArgsRecord& a, const char* pattern) {
    std::vector<uint8_t> seed;
    mavo_fuzz::put_blob(seed, c.blob);
    a.put_to(seed);
    put(seed, static_cast<uint8_t>(std::strlen(pattern)));
    put_bytes(seed, {reinterpret_cast<const uint8_t*>(pattern), std::strlen(pattern)});
    put_bytes(seed, c.file);
    return seed;
  };
  for (const Container& c : all) {
    mavo_fuzz::ArgsRecord whole;
    whole.y_size = int32_t(c.image.height);
    whole.x_size = int32_t(c.image.width);
    whole.flags = 1;  // default pattern, all bands
    write_seed("read_args", c.name + "_whole", seed_of(c, whole, ""));
    if (c.image.dtype == MAVO_DTYPE_UINT4) continue;
    mavo_fuzz::ArgsRecord part;
    // Leaves a margin of two rows above and below, five columns on the left and four on the right.
    // The smallest image here, 16 by 16, still gives 12 rows of 7 columns.
    part.y_off = 2;
    part.y_size = int32_t(c.image.height) - 4;
    part.x_off = 5;
    part.x_size = int32_t(c.image.width) - 9;
    part.n_bands = 2;
    part.bands[0] = int8_t(c.image.bands);
    part.bands[1] = 1;
    part.threads = 2;
    write_seed("read_args", c.name + "_interleaved", seed_of(c, part, "y x b"));
    // Only the flags and the pattern differ from the interleaved seed; window, bands and threads
    // carry over.
    part.flags = 2 | 8;  // a stack, images 2 and 1
    write_seed("read_args", c.name + "_stack", seed_of(c, part, "(n b) y x"));
  }
  write_seed("read_args", "declared_huge_tile", seed_of(huge_tile(all[1]), {}, "b y x"));
}

// The same blob, read through the driver into a buffer of another size and
// type (the staged path) and of the native ones.
void driver_huge_tile_seeds(const Container& c) {
  const Container huge = huge_tile(c);
  mavo_fuzz::DriverRecord staged;
  staged.buf_type = 7;
  mavo_fuzz::DriverRecord native;
  native.buf_x = 0;
  native.buf_y = 0;
  int i = 0;
  for (const auto& r : {staged, native}) {
    std::vector<uint8_t> seed;
    mavo_fuzz::put_blob(seed, huge.blob);
    r.put_to(seed);
    put_bytes(seed, huge.file);
    write_seed("driver", "declared_huge_tile_" + std::to_string(i++), seed);
  }
}

void driver_seeds(const std::vector<Container>& all) {
  for (const Container& c : all) {
    size_t rows = 0;
    // The table has its rows in dtype order while the dtype values start at 1, hence the minus
    // one. Types under 8 bits get no driver seeds.
    if (mavo::dtype_table(&rows)[c.image.dtype - 1].bits < 8) continue;
    mavo_fuzz::DriverRecord native;
    native.x_size = uint16_t(c.image.width);
    native.y_size = uint16_t(c.image.height);
    native.buf_x = 0;
    native.buf_y = 0;
    native.n_bands = uint8_t(std::min<int>(c.image.bands, 2));
    // The second entry is the last band and counts only when n_bands is 2; the first entry keeps
    // the record's default.
    native.bands[1] = uint8_t(c.image.bands);
    mavo_fuzz::DriverRecord staged = native;
    // The offset and the reduced width together end exactly at the right edge, and the 7 by 5
    // buffer differs from the window, so this read has to resample as well as convert.
    staged.x_off = 3;
    staged.x_size = uint16_t(c.image.width - 3);
    staged.buf_x = 7;
    staged.buf_y = 5;
    staged.buf_type = 7;  // float64
    staged.threads = 1;
    mavo_fuzz::DriverRecord block = native;
    block.flags = 1;
    block.x_off = 1;
    const mavo_fuzz::DriverRecord records[] = {native, staged, block};
    for (size_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> seed;
      mavo_fuzz::put_blob(seed, c.blob);
      records[i].put_to(seed);
      put_bytes(seed, c.file);
      write_seed("driver", c.name + "_" + std::to_string(i), seed);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  try {
    // Built once and shared, so every target's seeds come from the same files. A failure here ends
    // the run before any seed is written; a later one leaves the seeds written so far.
    const std::vector<Container> all = containers();
    blob_seeds(all);
    layout_seeds();
    read_seeds(all);
    args_seeds(all);
    driver_seeds(all);
    driver_huge_tile_seeds(all[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_corpora: %s\n", e.what());
    return 1;
  }
  return 0;
}
