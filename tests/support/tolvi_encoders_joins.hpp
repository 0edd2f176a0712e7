// Test-only OpenZL encoders for the join, nodata and dequantizer codecs of
// tolvi: each is the inverse of one decoder (the two streams of a join, the
// quantized integers of a dequantizer), registered on a compressor under the
// codec's transform ID with its codec header. Frames made here decode only
// on a context where tolvi_register_decoders ran.
#pragma once

#include <openzl/openzl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mavo_test {

// Transform IDs of the codecs these encoders feed.
inline constexpr uint32_t k_ctid_deinterleave = 0x72d704;
inline constexpr uint32_t k_ctid_binoffset = 0x72d708;
inline constexpr uint32_t k_ctid_intmult = 0x72d709;
inline constexpr uint32_t k_ctid_floatquant = 0x72d70a;
inline constexpr uint32_t k_ctid_floatmult = 0x72d70b;
inline constexpr uint32_t k_ctid_nodata = 0x72d70c;
inline constexpr uint32_t k_ctid_quant_linear = 0x72d781;
inline constexpr uint32_t k_ctid_quant_log = 0x72d782;
inline constexpr uint32_t k_ctid_quant_sqrt = 0x72d783;

// One numeric stream: element width and raw bytes in host order.
struct TestStream {
  size_t width = 1;
  std::vector<uint8_t> bytes;

  size_t count() const { return bytes.size() / width; }

  template <class T>
  static TestStream of(const std::vector<T>& v) {
    TestStream s{sizeof(T), std::vector<uint8_t>(v.size() * sizeof(T))};
    if (!v.empty()) std::memcpy(s.bytes.data(), v.data(), s.bytes.size());
    return s;
  }

  template <class T>
  std::vector<T> as() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
};

// What one encoder node emits: its streams in the decoder's input order and
// its codec header (not sent when empty).
struct EncodedNode {
  std::vector<TestStream> streams;
  std::vector<uint8_t> header;
};

using NodeEncoder = std::function<EncodedNode(const TestStream& input)>;

// Inverses of the joins. Each throws std::invalid_argument for an input it
// cannot represent.
EncodedNode deinterleave_encode(const TestStream& in);

struct Bin {
  uint64_t lower;
  uint8_t offset_bits;
};
// Each element goes to the first bin that holds it.
EncodedNode binoffset_encode(const TestStream& in, const std::vector<Bin>& bins);
EncodedNode intmult_encode(const TestStream& in, uint64_t base);
EncodedNode floatquant_encode(const TestStream& in, unsigned k);
// The multiplier is the quotient by base rounded to an integer (0 where that
// is not representable); the adjustment carries the rest exactly.
EncodedNode floatmult_encode(const TestStream& in, double base);
// Elements equal to nodata are masked out (their value slot holds 0).
EncodedNode nodata_encode(const TestStream& in, uint64_t nodata);

// Dequantizer headers: 10 bytes, or 18 with the square-root offset.
std::vector<uint8_t> quant_header(uint8_t sample_type, uint8_t flags, double step);
std::vector<uint8_t> quant_header(uint8_t sample_type, uint8_t flags, double step, double offset);

// Quantizers: samples of the sample type (float16 as its bit patterns) to
// stored integers of the same width. Integer sample types are stored as
// they are.
EncodedNode quant_linear_encode(const TestStream& samples, uint8_t sample_type, uint8_t flags,
                                double step);
EncodedNode quant_log_encode(const TestStream& samples, uint8_t sample_type, uint8_t flags,
                             double step);
EncodedNode quant_sqrt_encode(const TestStream& samples, uint8_t sample_type, uint8_t flags,
                              double step, double offset);

// An encoder that ignores its input and emits fixed streams and header:
// the way to put arbitrary, also corrupt, data in front of a decoder.
NodeEncoder fixed_node(EncodedNode node);

double half_to_double(uint16_t h);

// Integers as elements of a width (low bytes, host order), and back.
std::vector<uint8_t> pack_elements(const std::vector<uint64_t>& values, size_t width);
std::vector<uint64_t> unpack_elements(const std::vector<uint8_t>& bytes, size_t width);

// A compressor at format version 24 that never replaces the custom graph
// by a stored copy (small inputs, expansion) and writes no checksums, so
// lossy, deliberately corrupt and damaged nodes reach the decoder.
class TolviFrameBuilder {
 public:
  TolviFrameBuilder();
  ~TolviFrameBuilder();
  TolviFrameBuilder(const TolviFrameBuilder&) = delete;
  TolviFrameBuilder& operator=(const TolviFrameBuilder&) = delete;

  // Registers enc under ctid with nb_streams numeric outputs.
  ZL_NodeID node(uint32_t ctid, size_t nb_streams, NodeEncoder enc, const char* name = nullptr);
  // The node followed by one successor graph per output.
  ZL_GraphID graph(ZL_NodeID head, const std::vector<ZL_GraphID>& successors);
  // The node with every output compressed by zstd.
  ZL_GraphID graph(ZL_NodeID head, size_t nb_streams);

  std::vector<uint8_t> compress(ZL_GraphID start, const TestStream& input);

 private:
  ZL_Compressor* compressor_;
};

// One frame through a single encoder node.
std::vector<uint8_t> tolvi_frame(uint32_t ctid, size_t nb_streams, NodeEncoder enc,
                                 const TestStream& input);

struct TolviDecoded {
  ZL_ErrorCode code = ZL_ErrorCode_no_error;
  TestStream out;
  std::string context;  // OpenZL's error context text on failure

  // True when decoding failed as corruption inside the node of the named
  // codec, not elsewhere in OpenZL (a wrong regenerated size is also
  // corruption, but outside any decoder).
  bool rejected_by(const std::string& codec_name) const {
    return code == ZL_ErrorCode_corruption &&
           context.find("Node name: " + codec_name + "\n") != std::string::npos;
  }
};

// Decompresses on a fresh context with the tolvi decoders registered.
TolviDecoded decompress_tolvi(const std::vector<uint8_t>& frame);

// Frames of random codec headers (of any length up to 2 KiB, often near the
// valid ones) and random streams (any width, small counts) for one codec.
// Each must decode or fail; returns how many the codec itself refused.
// Run under the sanitizers, this is what catches out-of-bounds reads.
size_t decode_random_nodes(uint32_t ctid, size_t nb_streams, const std::string& codec_name,
                           uint32_t seed, int rounds = 300);

}  // namespace mavo_test
