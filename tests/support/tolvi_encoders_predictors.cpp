/*
 * Builds test frames whose samples were turned into prediction residuals, decodes them with the
 * tolvi decoders and checks row kernels with gtest. compress_predicted registers the encoder on a
 * fresh compressor; when OpenZL runs it, encode calls predictor_residuals and predictor_header,
 * and the residual stream goes on to the successor graph. decompress_predicted is the way back and
 * returns decoding errors as data, so tests can assert on them. The expect_ functions drive both
 * directions, or call a kernel directly and compare it with a slow reference such as one built on
 * predict_rows.
 */
#include "support/tolvi_encoders_predictors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "common/width_dispatch.hpp"
#include "support/openzl_frames.hpp"
#include "tolvi.h"

namespace mavo_test {
namespace {

// Heap copy of the predictor choice and its parameters, carried to encode through the opaque
// pointer. It has to outlive the registration call, because encode runs later, during compression.
struct EncoderConfig {
  Predictor predictor;
  PredictorParams params;
};

// The predictions of the codecs, from the original samples (which are the
// decoder's rebuilt ones).
template <class T>
T predict(Predictor p, const T* s, size_t row_len, size_t y, size_t x, const PredictorParams& prm) {
  // Unchecked access: each use below first makes sure that the row and column exist. The three
  // shared neighbours read as 0 outside the raster.
  auto at = [&](size_t yy, size_t xx) { return s[yy * row_len + xx]; };
  const T w = x > 0 ? at(y, x - 1) : T{0};
  const T n = y > 0 ? at(y - 1, x) : T{0};
  const T nw = x > 0 && y > 0 ? at(y - 1, x - 1) : T{0};
  switch (p) {
    case Predictor::delta_w:
      return w;
    case Predictor::delta_n:
      return n;
    case Predictor::planar:
      // The sum is cut back to the width of T. With w = 10, n = 20 and nw = 13 the prediction is
      // 17.
      return static_cast<T>(w + n - nw);
    // The middle value of w, n and w + n - nw, found without computing the sum in the clamped
    // cases. For w = 10 and n = 20, nw = 25 gives 10, nw = 5 gives 20, and nw = 13 gives 17.
    case Predictor::med: {
      const T lo = w < n ? w : n;
      const T hi = w < n ? n : w;
      if (nw >= hi) return lo;
      if (nw <= lo) return hi;
      return static_cast<T>(w + n - nw);
    }
    case Predictor::average:
      // Halving before adding keeps the sum within the width; the last term restores the one lost
      // when both are odd. For 7 and 9 that is 3 + 4 + 1 = 8.
      return static_cast<T>((w >> 1) + (n >> 1) + (w & n & 1));
    case Predictor::wp_static: {
      // The first row has nothing above it, so the weights are not used there at all.
      if (y == 0) return w;
      // Sign-extends the weight and then goes unsigned, so negative weights multiply and add
      // modulo 2^64 without signed overflow.
      auto wt = [&](int i) { return static_cast<uint64_t>(static_cast<int64_t>(prm.weights[i])); };
      // Half the divisor, so that the later shift rounds instead of flooring. Shift 0 needs its
      // own case because shift - 1 would be negative.
      uint64_t sum = prm.shift == 0 ? 0 : uint64_t{1} << (prm.shift - 1);
      sum += wt(0) * n;
      // A neighbour outside the raster just drops its term; the other weights are not rescaled.
      if (x > 0) sum += wt(1) * nw;
      if (x + 1 < row_len) sum += wt(2) * at(y - 1, x + 1);
      if (y > 1) sum += wt(3) * at(y - 2, x);
      // The weighted sum is a correction added to w, and going back to signed keeps its sign
      // through the shift. With shift 2, weights {4, -4, 0, 0}, w = 10, n = 20 and nw = 13, the
      // sum is 2 + 80 - 52 = 30, 30 >> 2 is 7, and the prediction is 17.
      return static_cast<T>(w + static_cast<T>(static_cast<int64_t>(sum) >> prm.shift));
    }
  }
  return 0;
}

ZL_Report encode(ZL_Encoder* e, const ZL_Input* in) noexcept {
  const auto* cfg = static_cast<const EncoderConfig*>(ZL_Encoder_getOpaquePtr(e));
  const size_t n = ZL_Input_numElts(in);
  const size_t width = ZL_Input_eltWidth(in);
  ZL_Output* out = ZL_Encoder_createTypedStream(e, 0, n, width);
  if (out == nullptr) return ZL_returnError(ZL_ErrorCode_allocation);
  const auto res = predictor_residuals(cfg->predictor, ZL_Input_ptr(in), n, width, cfg->params);
  if (!res.empty()) std::memcpy(ZL_Output_ptr(out), res.data(), res.size());
  const auto header = predictor_header(cfg->predictor, cfg->params);
  // An empty replacement header means that no codec header is sent at all.
  if (!header.empty()) ZL_Encoder_sendCodecHeader(e, header.data(), header.size());
  const ZL_Report r = ZL_Output_commit(out, n);
  if (ZL_isError(r)) return r;
  return ZL_returnValue(1);
}

void free_config(void*, void* ptr) noexcept { delete static_cast<EncoderConfig*>(ptr); }

constexpr ZL_Type k_numeric[] = {ZL_Type_numeric};

void check(ZL_Report r, const char* what) {
  if (ZL_isError(r)) throw std::runtime_error(std::string("OpenZL: ") + what);
}

}  // namespace

// These IDs go into the frame and select the decoder, so they must agree with the ones
// tolvi_register_decoders uses. 0x72d704 is skipped here because the deinterleave codec has it.
uint32_t predictor_ctid(Predictor p) {
  switch (p) {
    case Predictor::delta_w:
      return 0x72d701;
    case Predictor::delta_n:
      return 0x72d702;
    case Predictor::planar:
      return 0x72d703;
    case Predictor::med:
      return 0x72d705;
    case Predictor::average:
      return 0x72d706;
    case Predictor::wp_static:
      return 0x72d707;
  }
  return 0;
}

const char* predictor_name(Predictor p) {
  switch (p) {
    case Predictor::delta_w:
      return "delta_w";
    case Predictor::delta_n:
      return "delta_n";
    case Predictor::planar:
      return "planar";
    case Predictor::med:
      return "med";
    case Predictor::average:
      return "average";
    case Predictor::wp_static:
      return "wp_static";
  }
  return "?";
}

std::vector<uint8_t> predictor_header(Predictor p, const PredictorParams& params) {
  // A replacement goes out verbatim, while the residuals are still computed from the other
  // parameters. That is how a test puts a header in front of the decoder that disagrees with its
  // stream.
  if (params.header) return *params.header;
  std::vector<uint8_t> h;
  // Writes the low byte first, whatever the host order: row length 37 becomes 25 00 00 00 in hex.
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(params.row_len, 4);
  if (p == Predictor::wp_static) {
    put(params.shift, 1);
    // Weights travel as 16-bit two's complement, so -4 is sent as fc ff.
    for (int16_t w : params.weights) put(static_cast<uint16_t>(w), 2);
  }
  return h;
}

std::vector<uint8_t> predictor_residuals(Predictor p, const void* samples, size_t n, size_t width,
                                         const PredictorParams& params) {
  std::vector<uint8_t> out(n * width);
  if (n != 0) std::memcpy(out.data(), samples, n * width);
  const size_t row_len = params.row_len;
  // The zero test must come before the remainder, which would otherwise divide by zero. Returning
  // the plain copy instead of failing lets a test still produce a frame for such input.
  if (n == 0 || row_len == 0 || n % row_len != 0) return out;
  tolvi_dispatch_width(width, [&]<class Tag>(Tag) {
    using T = typename Tag::type;
    const T* s = static_cast<const T*>(samples);
    T* r = reinterpret_cast<T*>(out.data());
    for (size_t y = 0; y < n / row_len; ++y) {
      for (size_t x = 0; x < row_len; ++x) {
        const size_t i = y * row_len + x;
        // Predictions read the untouched samples, not the residuals being written to the separate
        // output. The difference wraps at the width: an 8-bit sample 3 predicted as 250 gives 9,
        // and 250 + 9 wraps back to 3.
        r[i] = static_cast<T>(s[i] - predict<T>(p, s, row_len, y, x, params));
      }
    }
    return 0;
  });
  return out;
}

ZL_GraphID register_predictor_graph(ZL_Compressor* c, Predictor p, const PredictorParams& params,
                                    ZL_GraphID successor) {
  ZL_TypedEncoderDesc desc{};
  // 0 means that no override was given, so 0 itself cannot be forced as a transform ID.
  desc.gd.CTid = params.ctid != 0 ? params.ctid : predictor_ctid(p);
  desc.gd.inStreamType = ZL_Type_numeric;
  desc.gd.outStreamTypes = k_numeric;
  desc.gd.nbOutStreams = 1;
  desc.transform_f = encode;
  desc.name = predictor_name(p);
  // Copies the parameters, so the caller's may go away after this call. The copy is released
  // through free_config, not by this function.
  desc.opaque.ptr = new EncoderConfig{p, params};
  desc.opaque.freeFn = free_config;
  const ZL_NodeID node = ZL_Compressor_registerTypedEncoder(c, &desc);
  return ZL_Compressor_registerStaticGraph_fromNode1o(c, node, successor);
}

std::vector<uint8_t> compress_predicted(Predictor p, const void* samples, size_t width,
                                        size_t count, const PredictorParams& params,
                                        ZL_GraphID successor, int format_version) {
  std::unique_ptr<ZL_Compressor, decltype(&ZL_Compressor_free)> c(ZL_Compressor_create(),
                                                                  ZL_Compressor_free);
  // Declared after the compressor so that it is destroyed first: it holds a reference to the
  // compressor from ZL_CCtx_refCompressor on.
  std::unique_ptr<ZL_CCtx, decltype(&ZL_CCtx_free)> cctx(ZL_CCtx_create(), ZL_CCtx_free);
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_formatVersion, format_version),
        "format version");
  // Small or incompressible test rasters must still go through the encoder.
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_storeOnExpansion, ZL_TernaryParam_disable),
        "store on expansion");
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_minStreamSize, -1), "min stream size");
  if (params.header) {
    // A replaced header decodes to other samples than the encoder saw.
    check(ZL_Compressor_setParameter(c.get(), ZL_CParam_contentChecksum, ZL_TernaryParam_disable),
          "content checksum");
  }
  const ZL_GraphID graph = register_predictor_graph(c.get(), p, params, successor);
  check(ZL_Compressor_selectStartingGraphID(c.get(), graph), "starting graph");
  check(ZL_CCtx_refCompressor(cctx.get(), c.get()), "refCompressor");
  return compress_numeric_on(cctx.get(), samples, width, count);
}

// A failed decoder registration throws, since it is a setup error; a frame that does not decode is
// reported in the result.
PredictedDecode decompress_predicted(const std::vector<uint8_t>& frame) {
  std::unique_ptr<ZL_DCtx, decltype(&ZL_DCtx_free)> d(ZL_DCtx_create(), ZL_DCtx_free);
  check(tolvi_register_decoders(d.get()), "tolvi_register_decoders");
  PredictedDecode result;
  const ZL_Report size = ZL_getDecompressedSize(frame.data(), frame.size());
  if (ZL_isError(size)) {
    result.code = ZL_errorCode(size);
    return result;
  }
  result.bytes.resize(ZL_validResult(size));
  ZL_OutputInfo info{};
  const ZL_Report r = ZL_DCtx_decompressTyped(d.get(), &info, result.bytes.data(),
                                              result.bytes.size(), frame.data(), frame.size());
  if (ZL_isError(r)) {
    result.code = ZL_errorCode(r);
    result.context = ZL_DCtx_getErrorContextString(d.get(), r);
    // Drops whatever was written before the failure, so a partial output cannot pass for a result;
    // width stays 0 as well.
    result.bytes.clear();
    return result;
  }
  result.width = info.fixedWidth;
  result.bytes.resize(info.decompressedByteSize);
  return result;
}

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(count);
  // Keeps the low 8 bits of one generator step per byte. The mt19937 sequence is fixed by the C++
  // standard, so a seed gives the same bytes on every platform.
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::vector<uint8_t> pack_samples(const std::vector<uint64_t>& values, size_t width) {
  std::vector<uint8_t> out(values.size() * width);
  if (width == 0) return out;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t v = values[i];
    std::memcpy(out.data() + i * width, &v, std::min<size_t>(width, 8));  // little-endian host
  }
  return out;
}

std::vector<uint64_t> unpack_samples(const std::vector<uint8_t>& bytes, size_t width) {
  // Slots start at 0, so elements narrower than 8 bytes come out zero-extended. Width must not be
  // 0, and a trailing partial element is dropped.
  std::vector<uint64_t> out(bytes.size() / width);
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(&out[i], bytes.data() + i * width, std::min<size_t>(width, 8));
  }
  return out;
}

void expect_row_cases(RowKernel kernel, const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.residuals.size();
    const auto in = pack_samples(c.residuals, c.width);
    // At least 16 bytes even for a case without residuals, so there are always sentinel bytes that
    // a failing kernel could be caught overwriting.
    std::vector<uint8_t> out(std::max<size_t>(n * c.width, 16), 0xa5);
    EXPECT_EQ(kernel(out.data(), in.data(), c.row_len, n, c.width), c.rc);
    if (c.rc == 0) {
      out.resize(n * c.width);
      EXPECT_EQ(unpack_samples(out, c.width), c.samples);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xa5)) << "written on failure";
    }
  }
}

void expect_kernel_matches_reference(RowKernel kernel, RowReference reference) {
  // Row lengths around the 16-byte block of every width, plus one column.
  const size_t row_lens[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 100};
  const size_t rows[] = {1, 2, 3, 6};
  // Each combination gets its own data, yet a failure repeats exactly on the next run.
  uint32_t seed = 1;
  for (size_t width : {1, 2, 4, 8}) {
    for (size_t row_len : row_lens) {
      for (size_t nrows : rows) {
        SCOPED_TRACE(testing::Message()
                     << "width " << width << ", R " << row_len << ", rows " << nrows);
        const size_t n = row_len * nrows;
        const auto in = random_bytes(n * width, seed++);
        const auto expected = reference(unpack_samples(in, width), row_len, width);
        // Sentinel past the end catches writes beyond n elements.
        std::vector<uint8_t> out(n * width + 16, 0xa5);
        ASSERT_EQ(kernel(out.data(), in.data(), row_len, n, width), 0);
        // Has to run before the resize below, which cuts the sentinel off.
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + n * width, out.end()),
                  std::vector<uint8_t>(16, 0xa5));
        out.resize(n * width);
        ASSERT_EQ(unpack_samples(out, width), expected);
      }
    }
  }
}

// The params passed in should carry no header of their own: the row length is replaced for each
// shape, and a fixed header would not follow it.
void expect_frames_round_trip(Predictor p, const PredictorParams& params) {
  struct Shape {
    uint32_t row_len;
    size_t rows;
  };
  const Shape shapes[] = {{1, 9}, {6, 1}, {37, 11}, {64, 64}};
  uint32_t seed = 100;
  for (size_t width : {1, 2, 4, 8}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << predictor_name(p) << " width " << width << ", R "
                                      << shape.row_len << ", rows " << shape.rows);
      PredictorParams prm = params;
      prm.row_len = shape.row_len;
      const size_t n = shape.row_len * shape.rows;
      const auto samples = random_bytes(n * width, seed++);
      const auto frame = compress_predicted(p, samples.data(), width, n, prm);
      const auto dec = decompress_predicted(frame);
      ASSERT_EQ(dec.code, ZL_ErrorCode_no_error) << dec.context;
      EXPECT_EQ(dec.width, width);
      EXPECT_EQ(dec.bytes, samples);
      EXPECT_ANY_THROW(decompress(frame)) << "a plain context decoded it: the codec is not in it";

      // Headers that do not fit the stream.
      const auto good = predictor_header(p, prm);
      std::vector<std::vector<uint8_t>> bad = {std::vector<uint8_t>(good.begin(), good.end() - 1),
                                               good, good, good};
      bad[1].push_back(0);
      std::fill(bad[2].begin(), bad[2].begin() + 4, 0);  // R = 0
      const uint32_t too_long = static_cast<uint32_t>(n + 1);
      // One row longer than the whole stream: for 9 samples R is 10, and 9 % 10 is not 0.
      std::memcpy(bad[3].data(), &too_long, 4);  // R = n + 1
      for (const auto& header : bad) {
        // The encoder does not validate the header, so compression still succeeds and the refusal
        // has to come from decoding.
        prm.header = header;
        const auto rejected =
            decompress_predicted(compress_predicted(p, samples.data(), width, n, prm));
        EXPECT_EQ(rejected.code, ZL_ErrorCode_corruption) << "header of " << header.size();
      }
    }
    // No samples: an empty output, whatever R.
    PredictorParams empty = params;
    empty.row_len = 0;
    const uint8_t none[8] = {};
    const auto empty_frame = compress_predicted(p, none, width, 0, empty);
    EXPECT_ANY_THROW(decompress(empty_frame));
    const auto dec = decompress_predicted(empty_frame);
    EXPECT_EQ(dec.code, ZL_ErrorCode_no_error) << dec.context;
    EXPECT_TRUE(dec.bytes.empty());
    // ... but its header must still have the right size.
    auto short_header = predictor_header(p, empty);
    short_header.pop_back();
    empty.header = short_header;
    EXPECT_EQ(decompress_predicted(compress_predicted(p, none, width, 0, empty)).code,
              ZL_ErrorCode_corruption);
  }

  // Damaged frames decode to an error or to the right size, never crash.
  PredictorParams prm = params;
  prm.row_len = 13;
  const auto samples = random_bytes(13 * 7 * 2, 7);
  const auto frame = compress_predicted(p, samples.data(), 2, 13 * 7, prm);
  for (size_t i = 0; i < frame.size(); ++i) {
    // One flip changes a single bit, the other inverts the whole byte. When decoding still
    // succeeds only the size is compared, not the samples.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xff}}) {
      auto damaged = frame;
      damaged[i] ^= flip;
      const auto dec = decompress_predicted(damaged);
      if (dec.code == ZL_ErrorCode_no_error) {
        EXPECT_EQ(dec.bytes.size(), samples.size());
      }
    }
  }
}

std::vector<uint64_t> predict_rows(const std::vector<uint64_t>& residuals, size_t row_len,
                                   size_t width, Prediction predict) {
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
  // 0xffff.
  const uint64_t mask = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  std::vector<uint64_t> p(residuals.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const bool left = i % row_len != 0;
    const bool up = i >= row_len;
    const uint64_t w = left ? p[i - 1] : 0;
    const uint64_t n = up ? p[i - row_len] : 0;
    const uint64_t nw = left && up ? p[i - row_len - 1] : 0;
    // Reads only elements already rebuilt, so the order must stay left to right, top to bottom.
    // The prediction may wrap below zero, as masking comes after the addition: at width 1, a
    // prediction of 3 + 2 - 10 with residual 6 gives 1.
    p[i] = (predict(w, n, nw) + residuals[i]) & mask;
  }
  return p;
}

}  // namespace mavo_test
