/* OpenZL's compressor as a tiny shared library, so that the Python tests can
 * make real tile frames. */
#include <openzl/openzl.h>

#define EXPORT __attribute__((visibility("default")))

/* Compresses count numeric elements of width bytes (serial bytes when width
 * is 0) into dst at the given frame format version. Returns the frame size,
 * or 0 on failure. */
EXPORT size_t zl_test_compress(const void* data, size_t width, size_t count, int format_version,
                               void* dst, size_t cap) {
  ZL_Compressor* c = ZL_Compressor_create();
  ZL_CCtx* cctx = ZL_CCtx_create();
  size_t size = 0;
  ZL_TypedRef* ref = width == 0 ? ZL_TypedRef_createSerial(data, count)
                                : ZL_TypedRef_createNumeric(data, width, count);
  if (c && cctx && ref &&
      !ZL_isError(ZL_Compressor_setParameter(c, ZL_CParam_formatVersion, format_version)) &&
      !ZL_isError(ZL_Compressor_selectStartingGraphID(c, ZL_GRAPH_ZSTD)) &&
      !ZL_isError(ZL_CCtx_refCompressor(cctx, c))) {
    ZL_Report r = ZL_CCtx_compressTypedRef(cctx, dst, cap, ref);
    if (!ZL_isError(r)) size = ZL_validResult(r);
  }
  ZL_TypedRef_free(ref);
  ZL_CCtx_free(cctx);
  ZL_Compressor_free(c);
  return size;
}

EXPORT size_t zl_test_compress_bound(size_t bytes) { return ZL_compressBound(bytes); }
