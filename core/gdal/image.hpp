// The dataset class of the GDAL raster driver "MAVO".
#pragma once

#include <gdal_priv.h>

#include <memory>
#include <optional>

#include "core/format/header_blob.hpp"
#include "core/read/file_reader.hpp"
#include "core/read/plan.hpp"
#include "core/read/thread_pool.hpp"

namespace mavo {

// GDAL made the band list of the dataset RasterIO const only behind an
// opt-in macro; follow whatever the linked headers declare.
#ifdef BANDMAP_TYPE
using BandMap = BANDMAP_TYPE;
#else
using BandMap = int*;
#endif

class MAVO_API Image : public GDALDataset {
 public:
  Image();
  ~Image() override;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Claims a request exactly when it carries the MAVO_HEADER open option.
  static int Identify(GDALOpenInfo* info);
  // Null on failure, with a GDAL error message unless MAVO_HEADER is absent.
  static GDALDataset* Open(GDALOpenInfo* info);

  // Set once by Open, read-only afterwards. Declared in the order in which
  // they must be released in reverse: the reader before the handle.
  Header header;
  std::shared_ptr<VSIVirtualHandle> handle;
  std::optional<FileReader> reader;
  ThreadPool* pool = nullptr;  // not owned; null decodes on the calling thread

 protected:
  CPLErr IRasterIO(GDALRWFlag rw, int x_off, int y_off, int x_size, int y_size, void* data,
                   int buf_x_size, int buf_y_size, GDALDataType buf_type, int band_count,
                   BandMap band_map, GSpacing pixel_space, GSpacing line_space, GSpacing band_space,
                   GDALRasterIOExtraArg* extra) override;

  friend class Band;
};

// Runs a plan on the image's pool. A tile that failed on a pool worker
// raised its message there; it is raised again on the calling thread, where
// GDAL's callers look for the error of a failed call.
CPLErr run_plan(const Image& image, const Plan& plan);

}  // namespace mavo
