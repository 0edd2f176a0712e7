/* The sample program: writes a georeferenced container file from tiles it
 * compresses with OpenZL, indexes it, and reads the whole image, windows and
 * a stack back through the C interface, checking every sample.
 *
 * The tiles are written as read_bench finds fastest for uint16 data at a
 * smaller size than GTiff ZSTD: the library's delta_w row predictor (the
 * encoder is here: the library only decodes) followed by OpenZL's entropy
 * graph.
 *
 *   mavo_sample <output dir>
 *
 * Leaves <dir>/sample.tif and <dir>/sample.blob.b64 (the header blob in
 * base64, for GDAL's "MAVO_HEADER" open option).
 *
 *   mavo_sample --verify <raster> <x_off> <y_off>
 *
 * Checks that a raster GDAL can open (e.g. what gdal_translate made from the
 * sample through the "MAVO" driver) holds the sample's pixels, its origin at
 * (x_off, y_off) of the sample. */
#include <gdal.h>
#include <openzl/openzl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mavo.h"

enum { WIDTH = 600, HEIGHT = 400, BANDS = 3, TILE = 256 };

static uint16_t sample_at(int band, int row, int col) {
  return (uint16_t)(1000 * (band + 1) + row * 3 + col / 2 + ((row * col) % 7));
}

static int fail(const char* what, int status) {
  const char* e = mavo_last_error();
  fprintf(stderr, "%s failed (status %d): %s\n", what, status, e ? e : "(no text)");
  return 1;
}

/* The transform ID of the library's delta_w decoder, and its codec header:
 * the row length, 4 bytes little-endian. */
enum { DELTA_W_CTID = 0x72d701 };

/* The delta_w encoder for uint16 samples: each sample minus its left
 * neighbour (0 at the start of a row), in rows of *row_len samples. */
static ZL_Report delta_w_encode(ZL_Encoder* e, const ZL_Input* in) {
  const uint32_t row_len = *(const uint32_t*)ZL_Encoder_getOpaquePtr(e);
  const size_t n = ZL_Input_numElts(in);
  if (ZL_Input_eltWidth(in) != 2 || row_len == 0 || n % row_len != 0)
    return ZL_returnError(ZL_ErrorCode_GENERIC);
  ZL_Output* out = ZL_Encoder_createTypedStream(e, 0, n, 2);
  if (!out) return ZL_returnError(ZL_ErrorCode_allocation);
  const uint16_t* s = ZL_Input_ptr(in);
  uint16_t* r = ZL_Output_ptr(out);
  for (size_t i = 0; i < n; ++i) r[i] = (uint16_t)(s[i] - (i % row_len ? s[i - 1] : 0));
  const uint8_t header[4] = {(uint8_t)row_len, (uint8_t)(row_len >> 8), (uint8_t)(row_len >> 16),
                             (uint8_t)(row_len >> 24)};
  ZL_Encoder_sendCodecHeader(e, header, sizeof header);
  const ZL_Report committed = ZL_Output_commit(out, n);
  return ZL_isError(committed) ? committed : ZL_returnValue(1);
}

/* The row length the encoder uses for the tile being compressed. */
static uint32_t g_row_len;

/* A compressor whose graph is delta_w, then the entropy graph. */
static ZL_Compressor* make_compressor(void) {
  ZL_Compressor* c = ZL_Compressor_create();
  static const ZL_Type numeric[1] = {ZL_Type_numeric};
  ZL_TypedEncoderDesc desc = {0};
  desc.gd.CTid = DELTA_W_CTID;
  desc.gd.inStreamType = ZL_Type_numeric;
  desc.gd.outStreamTypes = numeric;
  desc.gd.nbOutStreams = 1;
  desc.transform_f = delta_w_encode;
  desc.name = "delta_w";
  desc.opaque.ptr = &g_row_len;
  const ZL_NodeID node = ZL_Compressor_registerTypedEncoder(c, &desc);
  const ZL_GraphID graph = ZL_Compressor_registerStaticGraph_fromNode1o(c, node, ZL_GRAPH_ENTROPY);
  if (ZL_isError(ZL_Compressor_setParameter(c, ZL_CParam_formatVersion, 24)) ||
      ZL_isError(ZL_Compressor_selectStartingGraphID(c, graph))) {
    fprintf(stderr, "OpenZL compressor setup failed\n");
    exit(1);
  }
  return c;
}

/* One band of one tile as an OpenZL frame. Edge tiles hold only the part
 * inside the image. */
static uint8_t* compress_tile(ZL_CCtx* cctx, ZL_Compressor* compressor, int band, int ty, int tx,
                              size_t* size) {
  static uint16_t tile[TILE * TILE];
  const int rows = HEIGHT - ty * TILE < TILE ? HEIGHT - ty * TILE : TILE;
  const int cols = WIDTH - tx * TILE < TILE ? WIDTH - tx * TILE : TILE;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      tile[r * cols + c] = sample_at(band, ty * TILE + r, tx * TILE + c);
  const size_t count = (size_t)rows * cols;
  size_t cap = ZL_compressBound(count * sizeof tile[0]);
  uint8_t* frame = malloc(cap);
  ZL_TypedRef* ref = ZL_TypedRef_createNumeric(tile, sizeof tile[0], count);
  g_row_len = (uint32_t)cols;
  ZL_CCtx_refCompressor(cctx, compressor);
  ZL_Report r = ZL_CCtx_compressTypedRef(cctx, frame, cap, ref);
  ZL_TypedRef_free(ref);
  if (ZL_isError(r)) {
    fprintf(stderr, "OpenZL compression failed: %s\n", ZL_CCtx_getErrorContextString(cctx, r));
    exit(1);
  }
  *size = ZL_validResult(r);
  return frame;
}

static void write_base64(const char* path, const uint8_t* data, size_t len) {
  static const char k_abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  FILE* f = fopen(path, "w");
  if (!f) {
    perror(path);
    exit(1);
  }
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)data[i] << 16;
    if (i + 1 < len) v |= (uint32_t)data[i + 1] << 8;
    if (i + 2 < len) v |= data[i + 2];
    fputc(k_abc[(v >> 18) & 63], f);
    fputc(k_abc[(v >> 12) & 63], f);
    fputc(i + 1 < len ? k_abc[(v >> 6) & 63] : '=', f);
    fputc(i + 2 < len ? k_abc[v & 63] : '=', f);
  }
  fclose(f);
}

static int verify(const char* path, int x_off, int y_off) {
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(path, GA_ReadOnly);
  if (!ds) return 1;
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), n = GDALGetRasterCount(ds);
  uint16_t* px = malloc((size_t)w * h * sizeof *px);
  long bad = 0;
  for (int b = 0; b < n; ++b) {
    if (GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, w, h, px, w, h, GDT_UInt16, 0,
                     0) != CE_None)
      return 1;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) bad += px[r * w + c] != sample_at(b, y_off + r, x_off + c);
  }
  free(px);
  GDALClose(ds);
  printf("%s: %d bands of %dx%d, %ld samples differ from the sample\n", path, n, w, h, bad);
  return bad != 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--verify") == 0) {
    return verify(argv[2], atoi(argv[3]), atoi(argv[4]));
  }
  const char* dir = argc > 1 ? argv[1] : ".";
  char path[4096], b64_path[4096];
  snprintf(path, sizeof path, "%s/sample.tif", dir);
  snprintf(b64_path, sizeof b64_path, "%s/sample.blob.b64", dir);

  printf("mavo %s (C API %d, OpenZL frame format %u)\n", mavo_version_string(), mavo_api_version(),
         (unsigned)mavo_openzl_format_version());
  const mavo_dtype_info* types = NULL;
  size_t n_types = mavo_dtype_table(&types);
  printf("%zu element types, from %s to %s\n", n_types, types[0].name, types[n_types - 1].name);

  /* Compress every band of every tile, in storage order. */
  ZL_Compressor* compressor = make_compressor();
  ZL_CCtx* cctx = ZL_CCtx_create();
  const int tiles_x = (WIDTH + TILE - 1) / TILE, tiles_y = (HEIGHT + TILE - 1) / TILE;
  const size_t n_tiles = (size_t)tiles_x * tiles_y * BANDS;
  uint8_t** frames = calloc(n_tiles, sizeof *frames);
  size_t* sizes = calloc(n_tiles, sizeof *sizes);
  size_t packed = 0, i = 0;
  for (int ty = 0; ty < tiles_y; ++ty)
    for (int tx = 0; tx < tiles_x; ++tx)
      for (int b = 0; b < BANDS; ++b, ++i) {
        frames[i] = compress_tile(cctx, compressor, b, ty, tx, &sizes[i]);
        packed += sizes[i];
      }
  ZL_CCtx_free(cctx);
  ZL_Compressor_free(compressor);
  printf("compressed %zu tiles (delta_w -> entropy): %zu bytes (%.1f%% of raw)\n", n_tiles, packed,
         100.0 * packed / ((double)WIDTH * HEIGHT * BANDS * 2));

  /* Write it, georeferenced: 10 m pixels in UTM zone 33N. */
  const double transform[6] = {10.0, 0.0, 500000.0, 0.0, -10.0, 4600000.0};
  mavo_write_desc desc = {WIDTH,     HEIGHT,       TILE, BANDS, MAVO_DTYPE_UINT16,
                          transform, "EPSG:32633", 0,    4096};
  void* blob = NULL;
  size_t blob_len = 0;
  int st = mavo_write(path, &desc, (const uint8_t* const*)frames, sizes, n_tiles, &blob, &blob_len);
  for (i = 0; i < n_tiles; ++i) free(frames[i]);
  free(frames);
  free(sizes);
  if (st != MAVO_OK) return fail("mavo_write", st);
  printf("wrote %s with a %zu-byte header blob\n", path, blob_len);
  write_base64(b64_path, blob, blob_len);

  /* Indexing the file gives back the same blob. */
  void* indexed = NULL;
  size_t indexed_len = 0;
  st = mavo_index_file(path, &indexed, &indexed_len);
  if (st != MAVO_OK) return fail("mavo_index_file", st);
  if (indexed_len != blob_len || memcmp(indexed, blob, blob_len) != 0) {
    fprintf(stderr, "indexed blob differs from the written one\n");
    return 1;
  }
  mavo_free(indexed);

  mavo_spec* spec = NULL;
  st = mavo_spec_parse(blob, blob_len, &spec);
  mavo_free(blob);
  if (st != MAVO_OK) return fail("mavo_spec_parse", st);
  mavo_header_info h;
  mavo_spec_header(spec, &h);
  printf("header: %ux%u, %u bands of %s, %ux%u tiles of %ux%u, data at %llu\n", h.width, h.height,
         h.band_count, types[h.dtype - 1].name, h.tiles_x, h.tiles_y, h.tile_width, h.tile_height,
         (unsigned long long)h.first_tile_offset);

  /* The whole image, band-major: every sample. */
  size_t count = (size_t)WIDTH * HEIGHT * BANDS;
  uint16_t* all = malloc(count * sizeof *all);
  st = mavo_read(path, spec, NULL, 0, 0, HEIGHT, 0, WIDTH, NULL, 1, all, count * sizeof *all);
  if (st != MAVO_OK) return fail("mavo_read", st);
  for (size_t k = 0; k < count; ++k) {
    const int c = (int)(k % WIDTH), r = (int)(k / WIDTH % HEIGHT), b = (int)(k / WIDTH / HEIGHT);
    if (all[k] != sample_at(b, r, c)) {
      fprintf(stderr, "sample (band %d, %d, %d) is wrong\n", b + 1, r, c);
      return 1;
    }
  }
  printf("read the whole image, %d bands of %dx%d, as \"b y x\": all samples match\n", BANDS, WIDTH,
         HEIGHT);
  free(all);

  /* A window across tile edges, bands 3 and 1, pixel-interleaved. */
  const int y0 = 100, ny = 250, x0 = 200, nx = 300, bands[2] = {3, 1};
  mavo_layout layout;
  st = mavo_compile_layout("y x b", 1, 2, ny, nx, &layout);
  if (st != MAVO_OK) return fail("mavo_compile_layout", st);
  count = (size_t)ny * nx * 2;
  uint16_t* win = malloc(count * sizeof *win);
  st = mavo_read(path, spec, bands, 2, y0, ny, x0, nx, "y x b", 2, win, count * sizeof *win);
  if (st != MAVO_OK) return fail("mavo_read", st);
  for (int r = 0; r < ny; ++r)
    for (int c = 0; c < nx; ++c)
      for (int k = 0; k < 2; ++k) {
        size_t at = (size_t)(r * layout.strides[2] + c * layout.strides[3] + k * layout.strides[1]);
        if (win[at] != sample_at(bands[k] - 1, y0 + r, x0 + c)) {
          fprintf(stderr, "window sample (%d, %d, band %d) is wrong\n", r, c, bands[k]);
          return 1;
        }
      }
  printf("read a %dx%d window of bands 3,1 as \"y x b\" on 2 threads: all samples match\n", ny, nx);
  free(win);

  /* A stack of the file with itself, images in reverse order, all bands. */
  const char* paths[2] = {path, path};
  const mavo_spec* specs[2] = {spec, spec};
  const int order[2] = {2, 1};
  count = (size_t)2 * BANDS * 64 * 64;
  uint16_t* stack = malloc(count * sizeof *stack);
  st = mavo_read_stack(paths, specs, 2, order, 2, NULL, 0, 200, 64, 500, 64, NULL, 1, stack,
                       count * sizeof *stack);
  if (st != MAVO_OK) return fail("mavo_read_stack", st);
  for (size_t k = 0; k < count; ++k) {
    int c = (int)(k % 64), r = (int)(k / 64 % 64), b = (int)(k / (64 * 64) % BANDS);
    if (stack[k] != sample_at(b, 200 + r, 500 + c)) {
      fprintf(stderr, "stack sample %zu is wrong\n", k);
      return 1;
    }
  }
  printf("read a stack of 2 images x %d bands x 64 x 64 as \"n b y x\": all samples match\n",
         BANDS);
  free(stack);

  /* A failing read explains itself. */
  uint16_t one;
  const int first_band[1] = {1};
  st = mavo_read(path, spec, first_band, 1, HEIGHT, 1, 0, 1, NULL, 1, &one, sizeof one);
  printf("reading a row past the image: status %d, \"%s\"\n", st, mavo_last_error());

  mavo_spec_destroy(spec);
  return 0;
}
