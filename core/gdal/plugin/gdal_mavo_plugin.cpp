// gdal_MAVO.so: the plug-in module through which GDAL's loader finds the
// driver of libmavo.so. GDAL first looks up GDALRegister_MAVO, which the
// dynamic linker finds in libmavo.so, this module's dependency; GDALRegisterMe
// is its fallback name for the same entry point.

extern "C" void GDALRegister_MAVO(void);

extern "C" __attribute__((visibility("default"))) void GDALRegisterMe(void) { GDALRegister_MAVO(); }
