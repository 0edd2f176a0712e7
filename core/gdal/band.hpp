// The band class of the GDAL raster driver "MAVO": its blocks are the tiles.
#pragma once

#include <gdal_priv.h>

namespace mavo {

class Image;

class Band : public GDALRasterBand {
 public:
  Band(Image* owner, int band_number);
  ~Band() override;

  Image* image;  // the dataset that owns this band

 protected:
  CPLErr IReadBlock(int block_x, int block_y, void* data) override;
  CPLErr IRasterIO(GDALRWFlag rw, int x_off, int y_off, int x_size, int y_size, void* data,
                   int buf_x_size, int buf_y_size, GDALDataType buf_type, GSpacing pixel_space,
                   GSpacing line_space, GDALRasterIOExtraArg* extra) override;
};

}  // namespace mavo
