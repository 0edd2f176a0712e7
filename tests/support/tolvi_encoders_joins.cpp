/*
 * Encodes small numeric streams into the form the tolvi decoders read and wraps them in real
 * OpenZL frames, including lossy and random ones. Each *_encode function turns one TestStream into
 * an EncodedNode, which is output streams plus a codec header. TolviFrameBuilder registers such a
 * function as a custom encoder; during compression OpenZL calls run_encoder, which leads back to
 * it. The builder's node, graph and compress are called in that order, as each takes an id
 * returned by the one before. decompress_tolvi makes the return trip with the tolvi decoders
 * registered.
 */
#include "support/tolvi_encoders_joins.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <type_traits>

#include "tolvi.h"

namespace mavo_test {
namespace {

// Zero-extends element i to 64 bits; signed values are not sign-extended, so callers work on raw
// bits. width must be at most 8.
uint64_t load(const TestStream& s, size_t i) {
  uint64_t v = 0;
  std::memcpy(&v, s.bytes.data() + i * s.width, s.width);  // little-endian host
  return v;
}

// Keeps only the low s.width bytes of v, so a wider value is cut off without an error.
void push(TestStream& s, uint64_t v) {
  const size_t at = s.bytes.size();
  s.bytes.resize(at + s.width);
  std::memcpy(s.bytes.data() + at, &v, s.width);
}

void push_le(std::vector<uint8_t>& h, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t width_mask(size_t width) {
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
  // 0xffff.
  return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

// When an encoder throws this during compression, run_encoder catches it and reports an OpenZL
// error instead.
void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

template <class U>
U to_latent(U b) {
  // Maps float bits to unsigned integers in the same order as the numbers: negatives are inverted,
  // the rest get the top bit set. For 32 bits, 1.0 (0x3f800000) becomes 0xbf800000, -1.0
  // (0xbf800000) becomes 0x407fffff, and +0 and -0 become the neighbours 0x80000000 and
  // 0x7fffffff.
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  return (b & S) ? static_cast<U>(~b) : static_cast<U>(b ^ S);
}

// The decoder's multiplier float for a prim value, computed the slow way.
template <class U, class F>
F multiplier_float(U p) {
  // S + m stands for the multiplier m and S - 1 - m for its negative, so -0 has a code of its own.
  // Below C the integer converts exactly. From C on, m + K is taken as float bits, so each step of
  // m is the next representable float; for 32 bits m = 2^24 gives 0x4b800000, which is 2^24 again,
  // so the two ranges join without a gap.
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  constexpr U C = U{1} << (sizeof(U) == 4 ? 24 : 53);
  constexpr U K = sizeof(U) == 4 ? U(0x4a800000u) : U(0x4320000000000000u);
  const bool negative = p < S;
  const U m = negative ? U((S - 1) - p) : U(p - S);
  F f = m < C ? static_cast<F>(m) : std::bit_cast<F>(U(m + K));
  return negative ? -f : f;
}

// Splits each value into a multiplier of base and a correction. With base 0.5, x = 2.5 gives q =
// 5, p = S + 5 and y = 2.5, so the correction is S, the code for no difference.
template <class U, class F>
EncodedNode floatmult_encode_t(const TestStream& in, double base_d) {
  constexpr U S = U{1} << (8 * sizeof(U) - 1);
  const F base = static_cast<F>(base_d);
  EncodedNode node{{TestStream{sizeof(U), {}}, TestStream{sizeof(U), {}}}, {}};
  for (size_t i = 0; i < in.count(); ++i) {
    const U x = static_cast<U>(load(in, i));
    const F q = std::nearbyint(std::bit_cast<F>(x) / base);
    // Multipliers up to 2^20 stay in the exact range of either width.
    U p = S;
    // NaN, infinity and large multipliers keep p = S, which means multiplier 0. For a positive
    // base y is then +0 and the second stream carries the full latent of x.
    if (std::isfinite(q) && std::fabs(q) <= F(1 << 20)) {
      const U m = static_cast<U>(std::fabs(q));
      // signbit rather than q < 0, so that a quotient rounded to -0 takes the code S - 1.
      p = std::signbit(q) ? U((S - 1) - m) : U(S + m);
    }
    const F y = multiplier_float<U, F>(p) * base;
    // The arithmetic wraps at the width of U, so adding the latent of y and S back recovers the
    // exact bits of x, whatever p was chosen.
    const U s = static_cast<U>(to_latent<U>(x) - to_latent<U>(std::bit_cast<U>(y)) - S);
    push(node.streams[0], p);
    push(node.streams[1], s);
  }
  // The header holds base as an 8-byte double for both widths, though the 4-byte path computes
  // with it rounded to float.
  push_le(node.header, std::bit_cast<uint64_t>(base_d), 8);
  return node;
}

// Reads sample i of a float sample type as a double.
double float_sample(const TestStream& s, size_t i, uint8_t sample_type) {
  // Types 8, 9 and 10 are half, float and double. quantize_stream returns earlier for the integer
  // types, so they do not reach the default case.
  const uint64_t bits = load(s, i);
  switch (sample_type) {
    case 8:
      return half_to_double(static_cast<uint16_t>(bits));
    case 9:
      return std::bit_cast<float>(static_cast<uint32_t>(bits));
    default:
      return std::bit_cast<double>(bits);
  }
}

size_t sample_width(uint8_t sample_type) {
  static constexpr uint8_t k_widths[11] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8};
  // Checked before the lookup, since the table has entries for types 0 to 10 only.
  require(sample_type <= 10, "sample type");
  return k_widths[sample_type];
}

// Rounds to a signed integer of the width, saturating.
uint64_t to_signed(double v, size_t width) {
  // hi is one past the largest value: 128 for width 1, where 200 becomes 127 and -200 becomes
  // -128.
  const double hi = std::ldexp(1.0, static_cast<int>(8 * width - 1));
  int64_t q = 0;
  if (std::isnan(v)) {
    q = 0;
  } else if (v >= hi) {
    // For width 8, hi is 2^63, which does not fit in int64_t, so the limits are used instead of a
    // cast that would be undefined.
    q = static_cast<int64_t>(width == 8 ? std::numeric_limits<int64_t>::max()
                                        : static_cast<int64_t>(hi) - 1);
  } else if (v < -hi) {
    q = width == 8 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(hi);
  } else {
    q = static_cast<int64_t>(std::nearbyint(v));
  }
  // Leaves the two's complement bits of the target width: -1 at width 1 becomes 0xff.
  return static_cast<uint64_t>(q) & width_mask(width);
}

// Integer sample types are stored unchanged; floats through quantize.
template <class Quantize>
EncodedNode quantize_stream(const TestStream& samples, uint8_t sample_type,
                            std::vector<uint8_t> header, Quantize quantize) {
  // The output stream has the width of the samples, and the header is kept as given for integer
  // types too, so the decoder still learns the sample type.
  const size_t width = sample_width(sample_type);
  require(samples.width == width, "sample width");
  EncodedNode node{{TestStream{width, {}}}, std::move(header)};
  if (sample_type < 8) {
    node.streams[0] = samples;
    return node;
  }
  for (size_t i = 0; i < samples.count(); ++i) {
    push(node.streams[0], quantize(float_sample(samples, i, sample_type)));
  }
  return node;
}

// Holds the callable on the heap so that it can pass through OpenZL's C interface as a plain
// pointer.
struct EncoderBox {
  NodeEncoder fn;
};

// The bridge from OpenZL's C callback to a NodeEncoder: copies the input into a TestStream, runs
// the function, then hands over the header and each stream. Output i of the node becomes stream i,
// so the order in EncodedNode decides which successor graph receives it.
ZL_Report run_encoder(ZL_Encoder* e, const ZL_Input* in) ZL_NOEXCEPT_FUNC_PTR {
  const auto* box = static_cast<const EncoderBox*>(ZL_Encoder_getOpaquePtr(e));
  try {
    TestStream s{ZL_Input_eltWidth(in), {}};
    const auto* p = static_cast<const uint8_t*>(ZL_Input_ptr(in));
    s.bytes.assign(p, p + ZL_Input_numElts(in) * s.width);
    const EncodedNode node = box->fn(s);
    if (!node.header.empty()) {
      ZL_Encoder_sendCodecHeader(e, node.header.data(), node.header.size());
    }
    for (size_t i = 0; i < node.streams.size(); ++i) {
      const TestStream& st = node.streams[i];
      ZL_Output* out = ZL_Encoder_createTypedStream(e, static_cast<int>(i), st.count(), st.width);
      if (out == nullptr) return ZL_returnError(ZL_ErrorCode_allocation);
      if (!st.bytes.empty()) std::memcpy(ZL_Output_ptr(out), st.bytes.data(), st.bytes.size());
      ZL_Report r = ZL_Output_commit(out, st.count());
      if (ZL_isError(r)) return r;
    }
    return ZL_returnSuccess();
  } catch (...) {
    // The callback is noexcept, so an exception leaving it would end the process. It becomes an
    // error code here, and compress throws again on the C++ side.
    return ZL_returnError(ZL_ErrorCode_GENERIC);
  }
}

void free_box(void*, void* ptr) ZL_NOEXCEPT_FUNC_PTR { delete static_cast<EncoderBox*>(ptr); }

void check(ZL_Report r, const char* what) {
  if (ZL_isError(r)) throw std::runtime_error(std::string("OpenZL: ") + what);
}

// Two entries cover both allowed stream counts: a node with one output uses only the first. node
// refuses more than two for this reason.
constexpr ZL_Type k_numeric_outputs[] = {ZL_Type_numeric, ZL_Type_numeric};

}  // namespace

// Exponent 0 covers zero and subnormals, m * 2^-24. Normal values are (1024 + m) * 2^(e - 25):
// 0x3c00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1, and 0xc000 gives -2.
double half_to_double(uint16_t h) {
  const int e = (h >> 10) & 0x1f;
  const int m = h & 0x3ff;
  double v;
  if (e == 0) {
    v = std::ldexp(m, -24);
  } else if (e == 31) {
    v = m != 0 ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL;
  } else {
    v = std::ldexp(1024 + m, e - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// Values are cut to the width: 0x1234 at width 1 stores 0x34. unpack_elements is the inverse for
// values that fit.
std::vector<uint8_t> pack_elements(const std::vector<uint64_t>& values, size_t width) {
  TestStream s{width, {}};
  for (uint64_t v : values) push(s, v);
  return s.bytes;
}

std::vector<uint64_t> unpack_elements(const std::vector<uint8_t>& bytes, size_t width) {
  const TestStream s{width, bytes};
  std::vector<uint64_t> v;
  for (size_t i = 0; i < s.count(); ++i) v.push_back(load(s, i));
  return v;
}

// Even positions go to stream 0 and odd ones to stream 1, so five elements split into 3 and 2. The
// codec header stays empty.
EncodedNode deinterleave_encode(const TestStream& in) {
  EncodedNode node{{TestStream{in.width, {}}, TestStream{in.width, {}}}, {}};
  for (size_t i = 0; i < in.count(); ++i) {
    TestStream& to = node.streams[i % 2];
    to.bytes.insert(to.bytes.end(), in.bytes.begin() + i * in.width,
                    in.bytes.begin() + (i + 1) * in.width);
  }
  return node;
}

// Stores each value as a bin index and its distance from that bin's lower bound. The first bin
// that fits wins, so the order of overlapping bins matters. With bins (lower 10, 4 bits) and
// (lower 100, 8 bits), 20 gives bin 0, offset 10; 105 is 95 above 10, too far for 4 bits, and
// gives bin 1, offset 5.
EncodedNode binoffset_encode(const TestStream& in, const std::vector<Bin>& bins) {
  // The count is stored in a single header byte, which limits it to 255.
  require(!bins.empty() && bins.size() <= 255, "bin count");
  const size_t w = in.width;
  const uint64_t mask = width_mask(w);
  EncodedNode node{{TestStream{1, {}}, TestStream{w, {}}}, {}};
  node.header.push_back(static_cast<uint8_t>(bins.size()));
  for (const Bin& b : bins) {
    push_le(node.header, b.lower, w);
    node.header.push_back(b.offset_bits);
  }
  for (size_t i = 0; i < in.count(); ++i) {
    const uint64_t x = load(in, i);
    size_t b = 0;
    uint64_t o = 0;
    for (; b < bins.size(); ++b) {
      // A value below the lower bound wraps to a large offset, which normally fails the bit test,
      // so no separate check is made.
      o = (x - bins[b].lower) & mask;
      // The width test comes first because a shift by 64 is undefined; a bin with full-width
      // offsets accepts every value.
      if (bins[b].offset_bits >= 8 * w || (o >> bins[b].offset_bits) == 0) break;
    }
    require(b < bins.size(), "value in no bin");
    push(node.streams[0], b);
    push(node.streams[1], o);
  }
  return node;
}

EncodedNode intmult_encode(const TestStream& in, uint64_t base) {
  // Base 0 would divide by zero, and a base wider than the elements would not fit the header
  // field, which has the element width.
  require(base >= 2 && base <= width_mask(in.width), "base");
  EncodedNode node{{TestStream{in.width, {}}, TestStream{in.width, {}}}, {}};
  for (size_t i = 0; i < in.count(); ++i) {
    const uint64_t x = load(in, i);
    // Quotient and remainder: 17 with base 5 gives 3 and 2, and 3 * 5 + 2 restores it.
    push(node.streams[0], x / base);
    push(node.streams[1], x % base);
  }
  push_le(node.header, base, in.width);
  return node;
}

EncodedNode floatquant_encode(const TestStream& in, unsigned k) {
  require(in.width == 4 || in.width == 8, "width");
  const unsigned bits = static_cast<unsigned>(8 * in.width);
  const uint64_t mask = width_mask(in.width);
  const uint64_t sign = uint64_t{1} << (bits - 1);
  // k must stay below 64, or this shift is undefined.
  const uint64_t low = (uint64_t{1} << k) - 1;
  EncodedNode node{{TestStream{in.width, {}}, TestStream{in.width, {}}}, {uint8_t(k)}};
  for (size_t i = 0; i < in.count(); ++i) {
    const uint64_t b = load(in, i);
    // The same ordered mapping as to_latent, with the width known only at run time.
    const uint64_t latent = (b & sign) ? (~b & mask) : (b ^ sign);
    push(node.streams[0], latent >> k);
    // The low bits are flipped for negatives, so a float whose last k bits are zero gives 0 for
    // either sign. At width 4 and k = 8, 1.0 has latent 0xbf800000 and low bits 0; -1.0 has
    // 0x407fffff and gives 0xff - 0xff = 0.
    push(node.streams[1], latent >= sign ? (latent & low) : low - (latent & low));
  }
  return node;
}

EncodedNode floatmult_encode(const TestStream& in, double base) {
  require(in.width == 4 || in.width == 8, "width");
  return in.width == 4 ? floatmult_encode_t<uint32_t, float>(in, base)
                       : floatmult_encode_t<uint64_t, double>(in, base);
}

// The second stream marks valid elements with 1, which keeps a real 0 apart from a replaced nodata
// value. With nodata 255 at width 1, the input 7, 255, 0 gives values 7, 0, 0 and marks 1, 0, 1.
// The comparison is on bits, so a NaN nodata matches only its own bit pattern.
EncodedNode nodata_encode(const TestStream& in, uint64_t nodata) {
  EncodedNode node{{TestStream{in.width, {}}, TestStream{1, {}}}, {}};
  const uint64_t nd = nodata & width_mask(in.width);
  for (size_t i = 0; i < in.count(); ++i) {
    const uint64_t x = load(in, i);
    push(node.streams[0], x == nd ? 0 : x);
    push(node.streams[1], x == nd ? 0 : 1);
  }
  push_le(node.header, nd, in.width);
  return node;
}

// Lays out type, flags and the 8 bytes of step, 10 bytes in total; the overload with an offset
// appends 8 more.
std::vector<uint8_t> quant_header(uint8_t sample_type, uint8_t flags, double step) {
  std::vector<uint8_t> h{sample_type, flags};
  push_le(h, std::bit_cast<uint64_t>(step), 8);
  return h;
}

std::vector<uint8_t> quant_header(uint8_t sample_type, uint8_t flags, double step, double offset) {
  std::vector<uint8_t> h = quant_header(sample_type, flags, step);
  push_le(h, std::bit_cast<uint64_t>(offset), 8);
  return h;
}

EncodedNode quant_linear_encode(const TestStream& samples, uint8_t sample_type, uint8_t flags,
                                double step) {
  const size_t w = sample_width(sample_type);
  const bool integer_mode = (flags & 2) != 0;
  // In integer mode float samples are only rounded and step is not applied. Otherwise 1.3 with
  // step 0.5 gives 2.6, stored as 3.
  return quantize_stream(samples, sample_type, quant_header(sample_type, flags, step),
                         [&](double x) { return to_signed(integer_mode ? x : x / step, w); });
}

EncodedNode quant_log_encode(const TestStream& samples, uint8_t sample_type, uint8_t flags,
                             double step) {
  const size_t w = sample_width(sample_type);
  const bool integer_mode = (flags & 2) != 0;
  // The base-2 logarithm of the smallest positive half, float or double, so that log2(|x|) - e0 is
  // not negative for a nonzero sample.
  const double e0 = sample_type == 8 ? -24.0 : sample_type == 9 ? -149.0 : -1074.0;
  return quantize_stream(
      samples, sample_type, quant_header(sample_type, flags, step), [&](double x) {
        if (integer_mode) return to_signed(x, w);
        if (x == 0.0 || std::isnan(x)) return uint64_t{0};
        const double steps = std::nearbyint((std::log2(std::fabs(x)) - e0) / step);
        // Code 0 is reserved for zero and NaN, so magnitudes start at 1 and the sign of the code
        // is the sign of x. For a float of 1.0 and step 0.5, (0 + 149) / 0.5 = 298 is stored as
        // 299, and -1.0 as -299.
        const double q = std::max(steps, 0.0) + 1.0;
        return to_signed(std::signbit(x) ? -q : q, w);
      });
}

EncodedNode quant_sqrt_encode(const TestStream& samples, uint8_t sample_type, uint8_t flags,
                              double step, double offset) {
  const size_t w = sample_width(sample_type);
  const bool integer_mode = (flags & 2) != 0;
  return quantize_stream(samples, sample_type, quant_header(sample_type, flags, step, offset),
                         [&](double x) {
                           if (integer_mode) return to_signed(x, w);
                           // Sums below zero are raised to 0 before the root. With offset 1 and
                           // step 0.5, x = 8 gives sqrt(9) / 0.5 = 6. These codes are unsigned,
                           // unlike those of integer mode.
                           const double r = std::sqrt(std::max(x + offset, 0.0)) / step;
                           const double top = static_cast<double>(width_mask(w));
                           return static_cast<uint64_t>(std::min(std::nearbyint(r), top));
                         });
}

// Ignores its input and returns a copy of the stored node on each call, which lets a test put
// arbitrary streams and headers into a frame.
NodeEncoder fixed_node(EncodedNode node) {
  return [node = std::move(node)](const TestStream&) { return node; };
}

TolviFrameBuilder::TolviFrameBuilder() : compressor_(ZL_Compressor_create()) {
  if (compressor_ == nullptr) throw std::runtime_error("OpenZL: compressor");
  check(ZL_Compressor_setParameter(compressor_, ZL_CParam_formatVersion, 24), "format version");
  // Keep the custom node even for tiny or expanding inputs.
  check(ZL_Compressor_setParameter(compressor_, ZL_CParam_minStreamSize, -1), "minStreamSize");
  check(
      ZL_Compressor_setParameter(compressor_, ZL_CParam_storeOnExpansion, ZL_TernaryParam_disable),
      "storeOnExpansion");
  // Lossy and corrupt nodes do not reproduce the input, and damaged frames
  // should reach the decoders instead of failing the frame checksum.
  check(ZL_Compressor_setParameter(compressor_, ZL_CParam_contentChecksum, ZL_TernaryParam_disable),
        "contentChecksum");
  check(ZL_Compressor_setParameter(compressor_, ZL_CParam_compressedChecksum,
                                   ZL_TernaryParam_disable),
        "compressedChecksum");
}

TolviFrameBuilder::~TolviFrameBuilder() { ZL_Compressor_free(compressor_); }

ZL_NodeID TolviFrameBuilder::node(uint32_t ctid, size_t nb_streams, NodeEncoder enc,
                                  const char* name) {
  require(nb_streams >= 1 && nb_streams <= 2, "stream count");
  ZL_TypedEncoderDesc d{};
  d.gd.CTid = ctid;
  d.gd.inStreamType = ZL_Type_numeric;
  d.gd.outStreamTypes = k_numeric_outputs;
  d.gd.nbOutStreams = nb_streams;
  d.transform_f = run_encoder;
  d.name = name;
  // The box passes to OpenZL with the descriptor and is released through free_box, so it must not
  // be deleted here as well.
  d.opaque.ptr = new EncoderBox{std::move(enc)};
  d.opaque.freeFn = free_box;
  const ZL_NodeID id = ZL_Compressor_registerTypedEncoder(compressor_, &d);
  if (!ZL_NodeID_isValid(id)) throw std::runtime_error("OpenZL: encoder registration");
  return id;
}

// Successor i receives output stream i of head, so the list needs one entry for each stream. The
// ids belong to this builder's compressor and mean nothing to another builder.
ZL_GraphID TolviFrameBuilder::graph(ZL_NodeID head, const std::vector<ZL_GraphID>& successors) {
  const ZL_GraphID g = ZL_Compressor_registerStaticGraph_fromNode(
      compressor_, head, successors.data(), successors.size());
  if (!ZL_GraphID_isValid(g)) throw std::runtime_error("OpenZL: static graph");
  return g;
}

ZL_GraphID TolviFrameBuilder::graph(ZL_NodeID head, size_t nb_streams) {
  return graph(head, std::vector<ZL_GraphID>(nb_streams, ZL_GRAPH_ZSTD));
}

std::vector<uint8_t> TolviFrameBuilder::compress(ZL_GraphID start, const TestStream& input) {
  check(ZL_Compressor_selectStartingGraphID(compressor_, start), "starting graph");
  ZL_CCtx* cctx = ZL_CCtx_create();
  if (cctx == nullptr) throw std::runtime_error("OpenZL: cctx");
  // The extra space is there because a custom node may send out more bytes than it takes in, for
  // example two full-width streams for one.
  std::vector<uint8_t> out(ZL_compressBound(input.bytes.size()) + 4096);
  ZL_TypedRef* ref = ZL_TypedRef_createNumeric(input.bytes.data(), input.width, input.count());
  ZL_Report r = ZL_CCtx_refCompressor(cctx, compressor_);
  if (!ZL_isError(r)) r = ZL_CCtx_compressTypedRef(cctx, out.data(), out.size(), ref);
  // The error text must be fetched while cctx still exists, so the throw waits until both objects
  // are freed.
  std::string why = ZL_isError(r) ? ZL_CCtx_getErrorContextString(cctx, r) : "";
  ZL_TypedRef_free(ref);
  ZL_CCtx_free(cctx);
  if (ZL_isError(r)) throw std::runtime_error("OpenZL compression failed: " + why);
  out.resize(ZL_validResult(r));
  return out;
}

std::vector<uint8_t> tolvi_frame(uint32_t ctid, size_t nb_streams, NodeEncoder enc,
                                 const TestStream& input) {
  TolviFrameBuilder b;
  const ZL_NodeID n = b.node(ctid, nb_streams, std::move(enc));
  return b.compress(b.graph(n, nb_streams), input);
}

// A frame that fails to decode is a normal result here, reported through code and context so that
// tests can inspect it; only setup failures throw.
TolviDecoded decompress_tolvi(const std::vector<uint8_t>& frame) {
  TolviDecoded d;
  ZL_DCtx* dctx = ZL_DCtx_create();
  if (dctx == nullptr) throw std::runtime_error("OpenZL: dctx");
  ZL_Report r = tolvi_register_decoders(dctx);
  if (ZL_isError(r)) {
    ZL_DCtx_free(dctx);
    throw std::runtime_error("tolvi_register_decoders failed");
  }
  const ZL_Report size = ZL_getDecompressedSize(frame.data(), frame.size());
  // If the size cannot be read from a damaged frame, the buffer is empty and decompression is
  // still tried, so that its error is the one reported.
  std::vector<uint8_t> buf(ZL_isError(size) ? 0 : ZL_validResult(size));
  ZL_OutputInfo info{};
  r = ZL_DCtx_decompressTyped(dctx, &info, buf.data(), buf.size(), frame.data(), frame.size());
  if (ZL_isError(r)) {
    d.code = ZL_errorCode(r);
    d.context = ZL_DCtx_getErrorContextString(dctx, r);
  } else {
    buf.resize(info.decompressedByteSize);
    // A width of 0 is replaced by 1, so such output is counted in bytes.
    d.out = TestStream{info.fixedWidth == 0 ? 1 : info.fixedWidth, std::move(buf)};
  }
  ZL_DCtx_free(dctx);
  return d;
}

// Wraps random headers and streams in well-formed frames and decodes them, returning how many were
// refused with codec_name as the rejecting codec. Other outcomes, including success, are not
// counted. Plain remainders of mt19937_64 are used, so a seed gives the same frames with any
// standard library. nb_streams must be 1 or 2.
size_t decode_random_nodes(uint32_t ctid, size_t nb_streams, const std::string& codec_name,
                           uint32_t seed, int rounds) {
  std::mt19937_64 rng(seed);
  static constexpr size_t k_widths[] = {1, 2, 4, 8};
  static constexpr size_t k_header_sizes[] = {0, 1, 2, 5, 8, 9, 10, 11, 17, 18, 19};
  size_t refused = 0;
  for (int round = 0; round < rounds; ++round) {
    EncodedNode node;
    size_t hsize = k_header_sizes[rng() % std::size(k_header_sizes)];
    // Every tenth round uses a header of up to 2299 bytes instead of one of the short sizes.
    if (round % 10 == 0) hsize = rng() % 2300;
    for (size_t i = 0; i < hsize; ++i) node.header.push_back(static_cast<uint8_t>(rng()));
    // Plausible first bytes half of the time: small sample types and flags.
    if (hsize >= 2 && round % 2 == 0) {
      // Gives 0 to 11, so type 11, just past the last one sample_width knows, is also tried.
      node.header[0] = static_cast<uint8_t>(rng() % 12);
      node.header[1] = static_cast<uint8_t>(rng() % 9);
    }
    const size_t count = rng() % 40;
    for (size_t s = 0; s < nb_streams; ++s) {
      TestStream st{k_widths[rng() % 4], {}};
      // Every third round gives all streams the same element count; in the others the lengths are
      // drawn separately and usually disagree.
      const size_t n = round % 3 == 0 ? count : rng() % 40;
      for (size_t i = 0; i < n * st.width; ++i) st.bytes.push_back(static_cast<uint8_t>(rng()));
      node.streams.push_back(std::move(st));
    }
    // Copied before node is moved into fixed_node. The encoder ignores this input, so it only
    // gives OpenZL something to compress.
    const TestStream input = node.streams[0];
    const TolviDecoded d =
        decompress_tolvi(tolvi_frame(ctid, nb_streams, fixed_node(std::move(node)), input));
    if (d.rejected_by(codec_name)) ++refused;
  }
  return refused;
}

}  // namespace mavo_test
