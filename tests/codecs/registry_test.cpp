/*
 * Tests the decoder registry from three sides: the rule that says which codec IDs belong to the
 * project, the contents and order of the decoder table, and decoding of frames built with the
 * mavo_test encoders. The frame tests compress known samples, decode them through
 * decompress_predicted and compare the bytes or the error code. The last test goes through the C
 * interface instead: it writes a tiled image to /vsimem, parses its blob into a spec and reads the
 * full window back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoders.h"
#include "mavo.h"
#include "support/openzl_frames.hpp"
#include "support/test_files.hpp"
#include "support/tolvi_encoders_predictors.hpp"
#include "tolvi.h"

// The length is part of the type, so it has to follow the definition when a decoder is added; rows
// in TableInRegistrationOrder needs the matching entry.
extern const std::array<ZL_TypedDecoderDesc, 15> kDecoders;

namespace {

using mavo_test::Predictor;
using mavo_test::PredictorParams;

// The block is 0x72d700 to 0x72d7ff and its upper half, from 0x72d780, is lossy. The rows probe
// both sides of each border. 0x72d7 and 0x172d701 show that all bits above the low byte count:
// shifted right by 8 they give 0x72 and 0x172d7, not 0x72d7. IDs outside the block are reported as
// not lossy.
TEST(Registry, OwnsTheWholeBlock) {
  const struct {
    uint32_t ctid;
    int owns;
    int lossy;
  } cases[] = {
      {0x72d700, 1, 0}, {0x72d701, 1, 0},   {0x72d70c, 1, 0}, {0x72d70d, 1, 0},  {0x72d77f, 1, 0},
      {0x72d780, 1, 1}, {0x72d783, 1, 1},   {0x72d7ff, 1, 1}, {0x72d6ff, 0, 0},  {0x72d800, 0, 0},
      {0, 0, 0},        {0xffffffff, 0, 0}, {0x72d7, 0, 0},   {0x172d701, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvi_owns_ctid(c.ctid), c.owns) << std::hex << c.ctid;
    EXPECT_EQ(tolvi_ctid_is_lossy(c.ctid), c.lossy) << std::hex << c.ctid;
  }
}

// Order matters here, not just content: 0x72d704 comes after 0x72d707 because the two-input
// decoders follow the one-input ones, so sorting the table by ID would fail the test.
TEST(Registry, TableInRegistrationOrder) {
  const struct {
    uint32_t ctid;
    const char* name;
    ZL_TypedDecoderFn fn;
    size_t inputs;
  } rows[] = {
      {0x72d701, "tolvi.lossless.delta_w", DI_tolvi_delta_w, 1},
      {0x72d702, "tolvi.lossless.delta_n", DI_tolvi_delta_n, 1},
      {0x72d703, "tolvi.lossless.planar", DI_tolvi_planar, 1},
      {0x72d705, "tolvi.lossless.med", DI_tolvi_med, 1},
      {0x72d706, "tolvi.lossless.average", DI_tolvi_average, 1},
      {0x72d707, "tolvi.lossless.wp_static", DI_tolvi_wp_static, 1},
      {0x72d704, "tolvi.lossless.deinterleave", DI_tolvi_deinterleave, 2},
      {0x72d708, "tolvi.lossless.pco_binoffset", DI_tolvi_binoffset, 2},
      {0x72d709, "tolvi.lossless.pco_intmult", DI_tolvi_intmult, 2},
      {0x72d70a, "tolvi.lossless.pco_floatquant", DI_tolvi_floatquant, 2},
      {0x72d70b, "tolvi.lossless.pco_floatmult", DI_tolvi_floatmult, 2},
      {0x72d70c, "tolvi.lossless.nodata", DI_tolvi_nodata, 2},
      {0x72d781, "tolvi.lossy.quant_linear", DI_tolvi_quant_linear, 1},
      {0x72d782, "tolvi.lossy.quant_log", DI_tolvi_quant_log, 1},
      {0x72d783, "tolvi.lossy.quant_sqrt", DI_tolvi_quant_sqrt, 1},
  };
  // Fatal on a mismatch, because the loop below indexes rows with the table's own length.
  ASSERT_EQ(std::size(rows), kDecoders.size());
  const ZL_TypedDecoderDesc zero{};
  for (size_t i = 0; i < kDecoders.size(); ++i) {
    const ZL_TypedDecoderDesc& d = kDecoders[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(d.gd.CTid, rows[i].ctid);
    EXPECT_STREQ(d.name, rows[i].name);
    EXPECT_EQ(d.transform_f, rows[i].fn);
    EXPECT_EQ(d.gd.inStreamType, ZL_Type_numeric);
    // The descriptor is written from the encoder's side, so the streams a decoder consumes are its
    // outStreams. The check is fatal because the next loop reads that many stream types.
    ASSERT_EQ(d.gd.nbOutStreams, rows[i].inputs);
    for (size_t k = 0; k < d.gd.nbOutStreams; ++k)
      EXPECT_EQ(d.gd.outStreamTypes[k], ZL_Type_numeric);
    // The state manager and the opaque pointer must stay all zero; they are compared as bytes
    // against a value-initialised descriptor.
    EXPECT_EQ(std::memcmp(&d.trStateMgr, &zero.trStateMgr, sizeof zero.trStateMgr), 0);
    EXPECT_EQ(std::memcmp(&d.opaque, &zero.opaque, sizeof zero.opaque), 0);
  }
}

// Two custom codecs in one frame: delta_n's residuals go through delta_w.
TEST(Registry, ChainedCodecsDecode) {
  std::unique_ptr<ZL_Compressor, decltype(&ZL_Compressor_free)> c(ZL_Compressor_create(),
                                                                  ZL_Compressor_free);
  ASSERT_FALSE(ZL_isError(ZL_Compressor_setParameter(c.get(), ZL_CParam_formatVersion, 24)));
  // Without this OpenZL may store data that does not shrink as it is, and the frame would then not
  // exercise the two codecs.
  ASSERT_FALSE(ZL_isError(
      ZL_Compressor_setParameter(c.get(), ZL_CParam_storeOnExpansion, ZL_TernaryParam_disable)));
  PredictorParams rows;
  rows.row_len = 20;
  // The inner graph is registered first because its ID is the successor handed to the outer one.
  // Decoding runs the other way: delta_w is undone before delta_n.
  const ZL_GraphID inner = mavo_test::register_predictor_graph(c.get(), Predictor::delta_w, rows);
  const ZL_GraphID outer =
      mavo_test::register_predictor_graph(c.get(), Predictor::delta_n, rows, inner);
  ASSERT_FALSE(ZL_isError(ZL_Compressor_selectStartingGraphID(c.get(), outer)));
  // Declared after the compressor it refers to, so it is destroyed before it.
  std::unique_ptr<ZL_CCtx, decltype(&ZL_CCtx_free)> cctx(ZL_CCtx_create(), ZL_CCtx_free);
  ASSERT_FALSE(ZL_isError(ZL_CCtx_refCompressor(cctx.get(), c.get())));

  std::vector<uint16_t> samples(20 * 15);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * i * 37);
  ZL_TypedRef* ref = ZL_TypedRef_createNumeric(samples.data(), 2, samples.size());
  std::vector<uint8_t> frame(ZL_compressBound(samples.size() * 2) + 1024);
  const ZL_Report r = ZL_CCtx_compressTypedRef(cctx.get(), frame.data(), frame.size(), ref);
  // Released ahead of the assertion, which would otherwise leave the function without freeing it.
  ZL_TypedRef_free(ref);
  ASSERT_FALSE(ZL_isError(r));
  frame.resize(ZL_validResult(r));

  const auto dec = mavo_test::decompress_predicted(frame);
  ASSERT_EQ(dec.code, ZL_ErrorCode_no_error) << dec.context;
  ASSERT_EQ(dec.bytes.size(), samples.size() * 2);
  EXPECT_EQ(std::memcmp(dec.bytes.data(), samples.data(), dec.bytes.size()), 0);
}

// An unassigned ID of the block fails inside OpenZL, and still belongs to us.
TEST(Registry, UnassignedIdOfTheBlockIsNotRegistered) {
  PredictorParams p;
  p.row_len = 4;
  // Overrides the ID that delta_w would normally get. The error text carries it in decimal:
  // 0x72d70d is 7526157.
  p.ctid = 0x72d70d;
  const auto samples = mavo_test::random_bytes(16, 1);
  const auto dec = mavo_test::decompress_predicted(
      mavo_test::compress_predicted(Predictor::delta_w, samples.data(), 1, 16, p));
  EXPECT_EQ(dec.code, ZL_ErrorCode_graph_invalid);
  EXPECT_NE(dec.context.find("7526157"), std::string::npos) << dec.context;
  EXPECT_EQ(tolvi_owns_ctid(0x72d70d), 1);
}

// Registration and decoding on several threads at once, one context each.
TEST(Registry, RegistersConcurrently) {
  PredictorParams p;
  p.row_len = 32;
  const auto samples = mavo_test::random_bytes(32 * 32 * 4, 9);
  const auto frame =
      mavo_test::compress_predicted(Predictor::planar, samples.data(), 4, 32 * 32, p);
  // One int per thread, so no two threads write the same element; a vector<bool> would pack the
  // flags into shared words. A thread that meets a bad result returns early and leaves its 0
  // behind.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto dec = mavo_test::decompress_predicted(frame);
        if (dec.code != ZL_ErrorCode_no_error || dec.bytes != samples) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(ok.size(), 1));
}

// Lets unique_ptr release the spec when a fatal assertion leaves the test early.
struct SpecFree {
  void operator()(mavo_spec* s) const { mavo_spec_destroy(s); }
};

// Tiles of all six predictors, read back through the C interface, inline and
// on the worker pool; then one tile with a header that does not fit.
TEST(Registry, PredictorTilesReadThroughCInterface) {
  // 70 x 45 pixels in tiles of 32 give 3 x 2 positions and, with two bands, 12 frames. The right
  // column is 6 pixels wide and the bottom row 13 high, so clipped tiles are covered too.
  const mavo_test::ImageSpec image{70, 45, 32, 2, MAVO_DTYPE_UINT16};
  const auto samples = mavo_test::make_samples(image, 3);
  auto frames_with = [&](int bad_tile) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> tile;
    size_t index = 0;
    for (uint32_t ty = 0; ty * image.tile < image.height; ++ty) {
      for (uint32_t tx = 0; tx * image.tile < image.width; ++tx) {
        const uint32_t cw = std::min<uint32_t>(image.tile, image.width - tx * image.tile);
        const uint32_t ch = std::min<uint32_t>(image.tile, image.height - ty * image.tile);
        for (uint16_t b = 0; b < image.bands; ++b, ++index) {
          tile.resize(size_t{cw} * ch * 2);
          for (uint32_t r = 0; r < ch; ++r) {
            // Samples lie plane by plane, row by row. For tile 5 (band 1, third column, first row)
            // r = 0 gives (45 + 0) * 70 + 64 = 3214.
            const size_t src =
                ((size_t{b} * image.height + ty * image.tile + r) * image.width + tx * image.tile);
            std::memcpy(&tile[size_t{r} * cw * 2], &samples[src * 2], size_t{cw} * 2);
          }
          // The index advances with the band, the innermost loop, so frames come out in storage
          // order while the predictors rotate.
          const Predictor p = mavo_test::k_predictors[index % mavo_test::k_predictors.size()];
          PredictorParams prm;
          prm.row_len = cw;
          prm.shift = 3;
          prm.weights = {5, -3, 2, -1};
          // Three bytes in place of the predictor's own header. With bad_tile = -1 no index
          // matches and every tile keeps its header.
          if (static_cast<int>(index) == bad_tile) prm.header = std::vector<uint8_t>(3, 1);
          frames.push_back(mavo_test::compress_predicted(p, tile.data(), 2, size_t{cw} * ch, prm));
        }
      }
    }
    return frames;
  };

  for (int bad_tile : {-1, 5}) {
    SCOPED_TRACE(bad_tile < 0 ? "all tiles sound" : "tile 5 corrupt");
    const auto file = mavo_test::write_test_file(mavo_test::vsimem_path("predictors"), image,
                                                 frames_with(bad_tile));
    mavo_spec* raw = nullptr;
    // Has to succeed for the corrupt file as well: the fault lies inside a frame, so it shows up
    // when the tile is decoded.
    ASSERT_EQ(mavo_spec_parse(file.blob.data(), file.blob.size(), &raw), MAVO_OK);
    std::unique_ptr<mavo_spec, SpecFree> spec(raw);
    for (int threads : {1, 4}) {
      std::vector<uint8_t> dst(samples.size());
      const int rc = mavo_read(file.path.c_str(), spec.get(), nullptr, 0, 0, 45, 0, 70, nullptr,
                               threads, dst.data(), dst.size());
      if (bad_tile < 0) {
        ASSERT_EQ(rc, MAVO_OK) << mavo_last_error();
        EXPECT_EQ(dst, samples) << threads << " threads";
      } else {
        // The same code must come back whether the tile fails inline or on a worker.
        EXPECT_EQ(rc, MAVO_ERR_DECODE) << threads << " threads";
      }
    }
  }
}

}  // namespace
