/* mavo: tiled, OpenZL-compressed raster containers (constrained BigTIFF).
 *
 * C interface. Every function that returns an int returns a mavo_status;
 * on failure the calling thread's last error holds the reason
 * (mavo_last_error). Out-parameters are written only on success. Buffers
 * returned through out-parameters are released with mavo_free, spec handles
 * with mavo_spec_destroy.
 */
#ifndef MAVO_H
#define MAVO_H

#include <dlpack/dlpack.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(MAVO_BUILDING)
#define MAVO_API __declspec(dllexport)
#else
#define MAVO_API __declspec(dllimport)
#endif
#else
#define MAVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Element types. Sub-byte types (uint4 ... float4_e2m1 with fewer than 8
 * bits) take one byte per sample in memory and are read only whole. */
typedef enum mavo_dtype {
  MAVO_DTYPE_NONE = 0,
  MAVO_DTYPE_UINT8 = 1,
  MAVO_DTYPE_INT8 = 2,
  MAVO_DTYPE_UINT16 = 3,
  MAVO_DTYPE_INT16 = 4,
  MAVO_DTYPE_UINT32 = 5,
  MAVO_DTYPE_INT32 = 6,
  MAVO_DTYPE_UINT64 = 7,
  MAVO_DTYPE_INT64 = 8,
  MAVO_DTYPE_FLOAT16 = 9,
  MAVO_DTYPE_FLOAT32 = 10,
  MAVO_DTYPE_FLOAT64 = 11,
  MAVO_DTYPE_CINT16 = 12,
  MAVO_DTYPE_CINT32 = 13,
  MAVO_DTYPE_CFLOAT16 = 14,
  MAVO_DTYPE_CFLOAT32 = 15,
  MAVO_DTYPE_CFLOAT64 = 16,
  MAVO_DTYPE_FLOAT8_E4M3FN = 17,
  MAVO_DTYPE_FLOAT8_E5M2 = 18,
  MAVO_DTYPE_BFLOAT16 = 19,
  MAVO_DTYPE_UINT4 = 20,
  MAVO_DTYPE_INT4 = 21,
  MAVO_DTYPE_UINT2 = 22,
  MAVO_DTYPE_INT2 = 23,
  MAVO_DTYPE_BINARY = 24,
  MAVO_DTYPE_FLOAT8_E8M0 = 25,
  MAVO_DTYPE_FLOAT6_E2M3 = 26,
  MAVO_DTYPE_FLOAT6_E3M2 = 27,
  MAVO_DTYPE_FLOAT4_E2M1 = 28
} mavo_dtype;

typedef enum mavo_status {
  MAVO_OK = 0,
  MAVO_ERR_ARGUMENT = 1,    /* null/inconsistent argument, layout, size */
  MAVO_ERR_READ = 2,        /* read refused or failed before tiles ran */
  MAVO_ERR_SPEC = 3,        /* header blob does not parse */
  MAVO_ERR_FORMAT = 4,      /* not a valid container / data does not fit */
  MAVO_ERR_DECODE = 5,      /* a tile failed to decode */
  MAVO_ERR_MEMORY = 6,      /* out of memory */
  MAVO_ERR_UNSUPPORTED = 7, /* unregistered custom codec, no DLPack form */
  MAVO_ERR_INTERNAL = 99    /* any other exception */
} mavo_status;

/* One row of the element-type table. */
typedef struct mavo_dtype_info {
  uint8_t code;          /* mavo_dtype */
  uint8_t sample_format; /* TIFF SampleFormat, or 100..106 */
  uint8_t bits;          /* TIFF BitsPerSample */
  uint8_t dlpack_code;   /* 255: no DLPack form */
  uint8_t dlpack_bits;   /* 0: no DLPack form */
  const char* name;
} mavo_dtype_info;

/* Summary of a parsed header blob. */
typedef struct mavo_header_info {
  uint32_t width;
  uint32_t height;
  uint16_t tile_width;
  uint16_t tile_height;
  uint16_t band_count;
  uint8_t bits_per_sample;
  uint8_t sample_format;
  uint32_t tiles_x;
  uint32_t tiles_y;
  uint64_t first_tile_offset;
  int32_t dtype;
} mavo_header_info;

/* A parsed header blob; read-only until mavo_spec_destroy. */
typedef struct mavo_spec mavo_spec;

/* A compiled layout pattern: the destination shape (one extent per pattern
 * group) and the element strides of the axes n, b, y, x. */
typedef struct mavo_layout {
  int64_t shape[4];
  int32_t ndim;
  int64_t strides[4];
  int32_t canonical_order;
} mavo_layout;

/* What to write. transform: null or six coefficients a..f with
 * x = a*col + b*row + c, y = d*col + e*row + f (given with a non-empty srs or
 * not at all). */
typedef struct mavo_write_desc {
  uint32_t width;
  uint32_t height;
  uint16_t tile_size;
  uint16_t samples_per_pixel;
  int32_t dtype;
  const double* transform;
  const char* srs;
  int32_t pixel_is_point;
  uint32_t alignment;
} mavo_write_desc;

/* Versions and the element-type table. */
MAVO_API int mavo_api_version(void);
MAVO_API const char* mavo_version_string(void);
MAVO_API uint32_t mavo_openzl_format_version(void);
MAVO_API size_t mavo_dtype_table(const mavo_dtype_info** out);

/* The calling thread's last error; null when there is none. */
MAVO_API const char* mavo_last_error(void);
MAVO_API void mavo_clear_error(void);
MAVO_API void mavo_free(void* p);

/* Header blobs. */
MAVO_API int mavo_spec_parse(const void* blob, size_t blob_len, mavo_spec** out);
MAVO_API void mavo_spec_destroy(mavo_spec* spec);
MAVO_API int mavo_spec_header(const mavo_spec* spec, mavo_header_info* out);

/* Layouts and reads. Empty band / image lists (null and 0) mean all, 1-based.
 * pattern null means "b y x" ("n b y x" for a stack of several images).
 *
 * n_threads below 2 decodes on the calling thread. 2 or more decodes on the
 * worker pool while the calling thread waits. The pool is process-wide and
 * built by the first read (or GDAL driver open with NUM_THREADS) that asks
 * for two or more threads, with that count (at most 1024); it lives until
 * the process exits. Every later request for two or more uses that pool,
 * whatever count it passes: a program makes its first threaded read with the
 * thread count it wants. */
MAVO_API int mavo_compile_layout(const char* pattern, int64_t n, int64_t b, int64_t y, int64_t x,
                                 mavo_layout* out);
MAVO_API int mavo_read(const char* path, const mavo_spec* spec, const int* bands, size_t n_bands,
                       int y_off, int y_size, int x_off, int x_size, const char* pattern,
                       int n_threads, void* dst, size_t dst_size);
MAVO_API int mavo_read_stack(const char* const* paths, const mavo_spec* const* specs, size_t n,
                             const int* n_index, size_t n_n, const int* bands, size_t n_bands,
                             int y_off, int y_size, int x_off, int x_size, const char* pattern,
                             int n_threads, void* dst, size_t dst_size);

/* Indexing, writing, GeoKeys and data paths. */
MAVO_API void mavo_set_data_paths(const char* proj_dir, const char* gdal_data);
MAVO_API int mavo_index_file(const char* path, void** blob, size_t* blob_len);
MAVO_API int mavo_write(const char* path, const mavo_write_desc* desc, const uint8_t* const* tiles,
                        const size_t* tile_sizes, size_t n_tiles, void** blob, size_t* blob_len);
MAVO_API int mavo_write_base_offset(const mavo_write_desc* desc, uint64_t* out);
MAVO_API int mavo_geokeys(const char* srs, int pixel_is_point, void** keys, size_t* keys_len,
                          void** doubles, size_t* doubles_len, void** ascii, size_t* ascii_len);

/* DLPack reads: the read as a DLPack 1.3 tensor on the CPU that owns its
 * buffer; release it by calling its deleter. Shape and strides (in elements)
 * are compact row-major over the layout pattern's groups.
 *
 * Element types narrower than a byte hold one byte per element; their tensor
 * says so with lanes 1 and bits 8: DLPack's integer code of the type (0 or 1)
 * for the integer types and "binary", unsigned (code 1) for the small float
 * formats, the value in the low bits of each byte.
 *
 * A type without DLPack form (cint16, cint32) reads, then returns
 * MAVO_ERR_UNSUPPORTED. */
MAVO_API int mavo_read_dlpack(const char* path, const mavo_spec* spec, const int* bands,
                              size_t n_bands, int y_off, int y_size, int x_off, int x_size,
                              const char* pattern, int n_threads, DLManagedTensorVersioned** out);
MAVO_API int mavo_read_stack_dlpack(const char* const* paths, const mavo_spec* const* specs,
                                    size_t n, const int* n_index, size_t n_n, const int* bands,
                                    size_t n_bands, int y_off, int y_size, int x_off, int x_size,
                                    const char* pattern, int n_threads,
                                    DLManagedTensorVersioned** out);
/* The deleter of every tensor the library returns. */
MAVO_API void mavo_dlpack_free(DLManagedTensorVersioned* tensor);
/* Wraps a tensor in the legacy DLManagedTensor form, which then owns it;
 * null when tensor is null or the wrapper cannot be allocated. */
MAVO_API DLManagedTensor* mavo_dlpack_legacy(DLManagedTensorVersioned* tensor);
MAVO_API void mavo_dlpack_legacy_free(DLManagedTensor* tensor);

#ifdef __cplusplus
}
#endif

#endif /* MAVO_H */
