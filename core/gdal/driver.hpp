// Registration of the GDAL raster driver "MAVO".
#pragma once

#include "core/result.hpp"

namespace mavo {

// Registers the driver with GDAL unless a driver named "MAVO" exists.
MAVO_API void register_driver();

}  // namespace mavo

// GDAL's entry point for the driver; the plug-in loader looks it up by name.
extern "C" MAVO_API void GDALRegister_MAVO(void);
