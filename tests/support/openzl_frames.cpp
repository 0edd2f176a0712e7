/*
 * Compresses test data into OpenZL frames and decompresses them again, turning library errors into
 * exceptions. The numeric and serial entry points wrap the input in a typed reference and pass it
 * to compress, which sets up a compressor for one format version and graph. compress_numeric_on
 * skips that setup and uses the caller's context as it is.
 */
#include "support/openzl_frames.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace mavo_test {
namespace {

struct CompressorFree {
  void operator()(ZL_Compressor* c) const { ZL_Compressor_free(c); }
};
struct CCtxFree {
  void operator()(ZL_CCtx* c) const { ZL_CCtx_free(c); }
};

void check(ZL_Report r, const char* what) {
  if (ZL_isError(r)) throw std::runtime_error(std::string("OpenZL: ") + what);
}

struct TypedRefFree {
  void operator()(ZL_TypedRef* r) const { ZL_TypedRef_free(r); }
};
using TypedRef = std::unique_ptr<ZL_TypedRef, TypedRefFree>;

std::vector<uint8_t> compress_ref(ZL_CCtx* cctx, const ZL_TypedRef* ref, size_t bytes) {
  // Sized for the worst case plus some slack, then cut to the length the library reports.
  std::vector<uint8_t> out(ZL_compressBound(bytes) + 1024);
  ZL_Report r = ZL_CCtx_compressTypedRef(cctx, out.data(), out.size(), ref);
  if (ZL_isError(r)) {
    throw std::runtime_error(std::string("OpenZL compression failed: ") +
                             ZL_CCtx_getErrorContextString(cctx, r));
  }
  out.resize(ZL_validResult(r));
  return out;
}

std::vector<uint8_t> compress(const ZL_TypedRef* ref, size_t bytes, int format_version,
                              ZL_GraphID graph) {
  // Declared before the context that refers to it, so it is destroyed after that context.
  std::unique_ptr<ZL_Compressor, CompressorFree> c(ZL_Compressor_create());
  std::unique_ptr<ZL_CCtx, CCtxFree> cctx(ZL_CCtx_create());
  check(ZL_Compressor_setParameter(c.get(), ZL_CParam_formatVersion, format_version),
        "format version");
  check(ZL_Compressor_selectStartingGraphID(c.get(), graph), "starting graph");
  check(ZL_CCtx_refCompressor(cctx.get(), c.get()), "refCompressor");
  return compress_ref(cctx.get(), ref, bytes);
}

}  // namespace

std::vector<uint8_t> compress_numeric_on(ZL_CCtx* cctx, const void* data, size_t elt_width,
                                         size_t count) {
  TypedRef ref(ZL_TypedRef_createNumeric(data, elt_width, count));
  // The bound needs bytes, not elements: 256 values of width 2 are 512.
  return compress_ref(cctx, ref.get(), elt_width * count);
}

std::vector<uint8_t> compress_numeric(const void* data, size_t elt_width, size_t count,
                                      int format_version, ZL_GraphID graph) {
  TypedRef ref(ZL_TypedRef_createNumeric(data, elt_width, count));
  return compress(ref.get(), elt_width * count, format_version, graph);
}

std::vector<uint8_t> compress_serial(const void* data, size_t size, int format_version) {
  TypedRef ref(ZL_TypedRef_createSerial(data, size));
  return compress(ref.get(), size, format_version, ZL_GRAPH_ZSTD);
}

std::vector<uint8_t> decompress(const std::vector<uint8_t>& frame) {
  ZL_DCtx* d = ZL_DCtx_create();
  ZL_Report size = ZL_getDecompressedSize(frame.data(), frame.size());
  // An unreadable size gives an empty buffer, leaving the decompress call below to report the
  // failure.
  std::vector<uint8_t> out(ZL_isError(size) ? 0 : ZL_validResult(size));
  ZL_OutputInfo info{};
  ZL_Report r =
      ZL_DCtx_decompressTyped(d, &info, out.data(), out.size(), frame.data(), frame.size());
  // Freed before the error check, so the throw does not leak the context.
  ZL_DCtx_free(d);
  if (ZL_isError(r)) throw std::runtime_error("OpenZL decompression failed");
  out.resize(info.decompressedByteSize);
  return out;
}

}  // namespace mavo_test
