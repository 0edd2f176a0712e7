// The plug-in module as GDAL's own programs load it: gdal_translate of the
// linked GDAL finds gdal_MAVO.so through GDAL_DRIVER_PATH.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gdal/driver_fixture.hpp"

// Has a child process convert a two-band Int8 file to GTiff, then opens the copy in this process
// and compares it byte for byte with the generated samples. The child receives the plug-in
// directory only through its environment, so this process needs no setting for it. The test and
// its helpers are compiled only when both paths are defined and GDAL is at least 3.7, the first
// release with GDT_Int8.
extern char** environ;

namespace {

#if defined(MAVO_GDAL_TRANSLATE) && defined(MAVO_PLUGIN_DIR) && \
    GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)

// Runs a program with these arguments and extra environment entries; its
// exit code, or -1 when it could not start or did not exit.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error
  // number, not -1, hence the test against 0.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // A child killed by a signal gives -1, which no exit code (0 to 255) can equal.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string temp_dir() {
  const char* dir = std::getenv("MAVO_TEST_TMP");
  return dir != nullptr ? dir : "/tmp";
}

TEST(Plugin, GdalTranslateCopiesInt8SampleForSample) {
  const std::string src = temp_dir() + "/plugin_int8.tif";
  const std::string copy = temp_dir() + "/plugin_int8_copy.tif";
  const mavo_test::TestFile f = mavo_test::make_file(src, 100, 70, 32, 2, MAVO_DTYPE_INT8);
  // A copy left by an earlier run must not satisfy the open below.
  VSIUnlink(copy.c_str());
  ASSERT_EQ(
      run({MAVO_GDAL_TRANSLATE, "-q", "-of", "GTiff", "-oo",
           "MAVO_HEADER=" + mavo_test::encode_base64(f.blob), "-oo", "NUM_THREADS=2", src, copy},
          {std::string("GDAL_DRIVER_PATH=") + MAVO_PLUGIN_DIR}),
      0);

  GDALAllRegister();
  const char* const gtiff[] = {"GTiff", nullptr};
  GDALDatasetUniquePtr ds(GDALDataset::Open(copy.c_str(), GDAL_OF_RASTER, gtiff));
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->GetRasterCount(), 2);
  for (int b = 1; b <= 2; ++b) {
    SCOPED_TRACE(b);
    GDALRasterBand* band = ds->GetRasterBand(b);
    EXPECT_EQ(band->GetRasterDataType(), GDT_Int8);
    // The 0xEE fill keeps unwritten pixels from passing as zeros.
    std::vector<uint8_t> got(100 * 70, 0xEE);
    ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, 100, 70, got.data(), 100, 70, GDT_Int8, 0, 0, nullptr),
              CE_None);
    EXPECT_EQ(std::memcmp(got.data(), f.sample(b, 0, 0), got.size()), 0);
  }
  // Close the dataset before its file is removed.
  ds.reset();
  VSIUnlink(copy.c_str());
  VSIUnlink(src.c_str());
}

#endif

}  // namespace
