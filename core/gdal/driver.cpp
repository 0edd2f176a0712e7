/*
 * Sets up the GDAL driver object with its name, metadata and the Image::Open and Image::Identify
 * callbacks, and registers it once from C++ or through the C entry point.
 */
#include "core/gdal/driver.hpp"

#include <gdal_priv.h>

#include <memory>

#include "core/gdal/image.hpp"

namespace mavo {
namespace {

// Declares the options to GDAL; Image::Open and choose_pool read their values.
constexpr const char* k_open_option_list =
    "<OpenOptionList>"
    "  <Option name='MAVO_HEADER' type='string' required='true'/>"
    "  <Option name='NUM_THREADS' type='string' default='1'/>"
    "</OpenOptionList>";

}  // namespace

void register_driver() {
  if (GDALGetDriverByName("MAVO") != nullptr) return;

  auto driver = std::make_unique<GDALDriver>();
  driver->SetDescription("MAVO");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "mavo fast read path", "");
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES", "");
  driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, k_open_option_list, "");
  driver->pfnOpen = Image::Open;
  driver->pfnIdentify = Image::Identify;

  // The driver manager takes over ownership, hence the release.
  GetGDALDriverManager()->RegisterDriver(driver.release());
}

}  // namespace mavo

extern "C" void GDALRegister_MAVO(void) { mavo::register_driver(); }
