// The OpenZL graphs a writer would choose for the benchmark images: the
// standard ones, and our raster codecs through the test encoders.
#pragma once

#include <openzl/openzl.h>
#include <openzl/zl_public_nodes.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "support/tolvi_encoders_joins.hpp"
#include "support/tolvi_encoders_predictors.hpp"

namespace bench {

// Makes one frame from a tile's samples (rows back to back).
using FrameMaker = std::function<std::vector<uint8_t>(const uint8_t* tile, const Image& im)>;

struct Graph {
  std::string name;
  FrameMaker make;
};

inline FrameMaker standard(ZL_NodeID node, ZL_GraphID successor) {
  return [=](const uint8_t* tile, const Image& im) {
    return compress_node(tile, im.sample_bytes, im.tile_samples(), node, successor);
  };
}

// A row predictor of ours with OpenZL's entropy graph on its residuals.
inline FrameMaker predicted(mavo_test::Predictor p) {
  return [=](const uint8_t* tile, const Image& im) {
    mavo_test::PredictorParams params;
    params.row_len = im.tile;
    return mavo_test::compress_predicted(p, tile, im.sample_bytes, im.tile_samples(), params,
                                         ZL_GRAPH_ENTROPY);
  };
}

inline std::vector<Graph> integer_graphs() {
  using mavo_test::Predictor;
  return {
      {"delta -> zstd", standard(ZL_NODE_DELTA_INT, ZL_GRAPH_ZSTD)},
      {"delta -> entropy", standard(ZL_NODE_DELTA_INT, ZL_GRAPH_ENTROPY)},
      {"delta -> Huffman", standard(ZL_NODE_DELTA_INT, ZL_GRAPH_HUFFMAN)},
      {"delta_w -> entropy", predicted(Predictor::delta_w)},
      {"planar -> entropy", predicted(Predictor::planar)},
      {"med -> entropy", predicted(Predictor::med)},
  };
}

// Numbers of more than two bytes split into byte planes, each through the
// entropy graph (which takes one- and two-byte symbols only).
inline ZL_GraphID byte_planes(ZL_Compressor* c) {
  return ZL_Compressor_registerTransposeSplitGraph(c, ZL_GRAPH_ENTROPY);
}

inline FrameMaker standard_graph(std::function<ZL_GraphID(ZL_Compressor*)> build) {
  return [build = std::move(build)](const uint8_t* tile, const Image& im) {
    return compress_numeric(tile, im.sample_bytes, im.tile_samples(), build);
  };
}

// The float32 pattern of NaN the elevation model uses as nodata.
inline constexpr uint32_t k_nan_bits = 0x7FC00000u;

// Our float join: the k low latent bits of each sample apart (the noise),
// the high ones through the planar predictor; both as byte planes through
// the entropy graph, the residuals zigzagged first. With the nodata codec in
// front when asked, which takes the NaN corner out of the predicted values.
inline FrameMaker float_split(unsigned k, bool nodata) {
  return [=](const uint8_t* tile, const Image& im) {
    using namespace mavo_test;
    constexpr Predictor p = Predictor::planar;
    TolviFrameBuilder b;
    const uint32_t row_len = im.tile;
    const ZL_NodeID pred = b.node(
        predictor_ctid(p), 1,
        [=](const TestStream& in) {
          PredictorParams params;
          params.row_len = row_len;
          return EncodedNode{
              {TestStream{in.width,
                          predictor_residuals(p, in.bytes.data(), in.count(), in.width, params)}},
              predictor_header(p, params)};
        },
        predictor_name(p));
    const ZL_NodeID split = b.node(
        k_ctid_floatquant, 2, [=](const TestStream& in) { return floatquant_encode(in, k); },
        "floatquant");
    const ZL_GraphID planes = b.graph(ZL_NODE_TRANSPOSE_SPLIT, {ZL_GRAPH_ENTROPY});
    const ZL_GraphID residuals = b.graph(pred, {b.graph(ZL_NODE_ZIGZAG, {planes})});
    ZL_GraphID start = b.graph(split, {residuals, planes});
    if (nodata) {
      const ZL_NodeID mask = b.node(
          k_ctid_nodata, 2, [](const TestStream& in) { return nodata_encode(in, k_nan_bits); },
          "nodata");
      start = b.graph(mask, {start, ZL_GRAPH_ENTROPY});
    }
    TestStream in{im.sample_bytes, std::vector<uint8_t>(tile, tile + im.tile_bytes())};
    return b.compress(start, in);
  };
}

inline std::vector<Graph> float_graphs(unsigned k) {
  const std::string split = "floatquant k=" + std::to_string(k) + " -> planar -> entropy";
  return {
      {"float32 deconstruct -> entropy", standard_graph([](ZL_Compressor* c) {
         const ZL_GraphID succ[2] = {byte_planes(c), ZL_GRAPH_ENTROPY};
         return ZL_Compressor_registerStaticGraph_fromNode(c, ZL_NODE_FLOAT32_DECONSTRUCT, succ, 2);
       })},
      {"delta -> entropy (byte planes)", standard_graph([](ZL_Compressor* c) {
         return ZL_Compressor_registerStaticGraph_fromNode1o(c, ZL_NODE_DELTA_INT, byte_planes(c));
       })},
      {"OpenZL generic graph",
       standard_graph([](ZL_Compressor*) { return ZL_GRAPH_COMPRESS_GENERIC; })},
      {split, float_split(k, false)},
      {"nodata -> " + split, float_split(k, true)},
  };
}

// Every frame of the image through one graph, on all cores.
inline std::vector<std::vector<uint8_t>> make_frames(const Image& im, const FrameMaker& make) {
  std::vector<std::vector<uint8_t>> frames(im.frame_count());
  parallel_for(frames.size(), std::max(1u, std::thread::hardware_concurrency()), [&](size_t i) {
    thread_local std::vector<uint8_t> tile;
    tile.resize(im.tile_bytes());
    im.copy_tile(i, tile.data());
    frames[i] = make(tile.data(), im);
  });
  return frames;
}

}  // namespace bench
