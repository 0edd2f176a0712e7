// Test-only OpenZL encoders for the six predictor codecs: each turns samples
// into the residuals that the codec's decoder rebuilds them from, and sends
// the codec header. Frames made with them decode only on a context on which
// tolvi_register_decoders ran.
#pragma once

#include <openzl/openzl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mavo_test {

enum class Predictor { delta_w, delta_n, planar, med, average, wp_static };

inline constexpr std::array<Predictor, 6> k_predictors = {Predictor::delta_w, Predictor::delta_n,
                                                          Predictor::planar,  Predictor::med,
                                                          Predictor::average, Predictor::wp_static};

struct PredictorParams {
  uint32_t row_len = 1;
  uint8_t shift = 0;                 // wp_static only
  std::array<int16_t, 4> weights{};  // wp_static only: N, NW, NE, NN
  // Sent instead of the true header; the frame then has no content checksum.
  std::optional<std::vector<uint8_t>> header;
  uint32_t ctid = 0;  // registered under this transform ID instead of the codec's
};

uint32_t predictor_ctid(Predictor p);
const char* predictor_name(Predictor p);

// The codec header for params (4 bytes, 13 for wp_static), or params.header.
std::vector<uint8_t> predictor_header(Predictor p, const PredictorParams& params);

// Residuals of n samples of `width` bytes in rows of params.row_len; the
// samples unchanged when the rows do not fit n.
std::vector<uint8_t> predictor_residuals(Predictor p, const void* samples, size_t n, size_t width,
                                         const PredictorParams& params);

// Registers the encoder on c; its residual stream goes on to successor.
// Returns the graph that starts with the encoder.
ZL_GraphID register_predictor_graph(ZL_Compressor* c, Predictor p, const PredictorParams& params,
                                    ZL_GraphID successor = ZL_GRAPH_ZSTD);

// One numeric frame of count samples through the encoder of p.
std::vector<uint8_t> compress_predicted(Predictor p, const void* samples, size_t width,
                                        size_t count, const PredictorParams& params,
                                        ZL_GraphID successor = ZL_GRAPH_ZSTD,
                                        int format_version = 24);

struct PredictedDecode {
  ZL_ErrorCode code = ZL_ErrorCode_no_error;
  size_t width = 0;
  std::vector<uint8_t> bytes;
  std::string context;  // OpenZL's error context text on failure
};

// Decompresses a frame on a context with the tolvi decoders registered.
PredictedDecode decompress_predicted(const std::vector<uint8_t>& frame);

// count pseudo-random bytes from seed.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed);

// Values as host-order elements of `width` bytes, truncated.
std::vector<uint8_t> pack_samples(const std::vector<uint64_t>& values, size_t width);
std::vector<uint64_t> unpack_samples(const std::vector<uint8_t>& bytes, size_t width);

// The sample-by-sample rule of a row predictor: p = P(W, N, NW) + r at the
// width, neighbours outside the raster 0, over element values.
using Prediction = uint64_t (*)(uint64_t w, uint64_t n, uint64_t nw);
std::vector<uint64_t> predict_rows(const std::vector<uint64_t>& residuals, size_t row_len,
                                   size_t width, Prediction predict);

// A row kernel: (out, residuals, R, n, width) -> 0 or 1.
using RowKernel = int (*)(void* out, const void* in, size_t row_len, size_t n, size_t width);
// The sample-by-sample rule over element values, for the same arguments.
using RowReference = std::vector<uint64_t> (*)(const std::vector<uint64_t>& residuals,
                                               size_t row_len, size_t width);

// One kernel call: residual values (truncated to width) and either the
// samples expected or rc 1 with nothing written.
struct RowCase {
  const char* name;
  size_t width;
  size_t row_len;
  std::vector<uint64_t> residuals;
  int rc;
  std::vector<uint64_t> samples;
};
void expect_row_cases(RowKernel kernel, const std::vector<RowCase>& cases);

// Random residuals for every width and for row lengths on and off the block
// size: the kernel must give exactly the reference's samples.
void expect_kernel_matches_reference(RowKernel kernel, RowReference reference);

// Through real frames, for every width: random rasters round-trip exactly;
// an empty input decodes to nothing; a header one byte short or long, and one
// with R = 0, give corruption (12); and flipped bytes never crash the decoder.
void expect_frames_round_trip(Predictor p, const PredictorParams& params);

}  // namespace mavo_test
