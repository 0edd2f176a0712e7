/*
 * Checks that registering the driver repeatedly leaves a single entry in GDAL's driver manager,
 * and that this entry advertises raster reading and its open options but no way to create files.
 */
#include "core/gdal/driver.hpp"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Counts by description over the whole manager, because GetDriverByName would return one match and
// hide a duplicate.
int drivers_named_mavo() {
  GDALDriverManager* manager = GetGDALDriverManager();
  int n = 0;
  for (int i = 0; i < manager->GetDriverCount(); ++i) {
    if (std::string(manager->GetDriver(i)->GetDescription()) == "MAVO") ++n;
  }
  return n;
}

// Both entry points are mixed in one process, so each has to notice a registration made by the
// other.
TEST(RegisterDriver, EitherEntryPointRegistersExactlyOnce) {
  GDALRegister_MAVO();
  mavo::register_driver();
  GDALRegister_MAVO();
  EXPECT_EQ(drivers_named_mavo(), 1);
}

TEST(RegisterDriver, DescribesAReadOnlyRasterDriverWithItsOpenOptions) {
  mavo::register_driver();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("MAVO");
  ASSERT_NE(driver, nullptr);
  EXPECT_STREQ(driver->GetMetadataItem(GDAL_DMD_LONGNAME), "mavo fast read path");
  EXPECT_STREQ(driver->GetMetadataItem(GDAL_DCAP_RASTER), "YES");
  EXPECT_STREQ(driver->GetMetadataItem(GDAL_DMD_OPENOPTIONLIST),
               "<OpenOptionList>  <Option name='MAVO_HEADER' type='string' required='true'/>  "
               "<Option name='NUM_THREADS' type='string' default='1'/></OpenOptionList>");
  // A null item means the capability is not declared at all; the function pointers are checked as
  // well, since GDAL keeps them separately from the metadata.
  EXPECT_EQ(driver->GetMetadataItem(GDAL_DCAP_CREATE), nullptr);
  EXPECT_EQ(driver->GetMetadataItem(GDAL_DCAP_CREATECOPY), nullptr);
  EXPECT_EQ(driver->GetMetadataItem(GDAL_DMD_EXTENSION), nullptr);
  EXPECT_EQ(driver->pfnCreate, nullptr);
  EXPECT_EQ(driver->pfnCreateCopy, nullptr);
}

}  // namespace
