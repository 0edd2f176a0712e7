/*
 * Tests the dataset side of the driver, from recognising an open request to delivering pixels.
 * Open tests go through GDAL or call the driver's entry points directly, and check the error
 * numbers and texts. Read tests compare native windows with the fixture's source samples, and
 * resampled or converted ones with a GDAL in-memory dataset laid over those same samples. Two
 * tests write header blobs by hand that declare far more pixels than the file stores, to reach the
 * memory limits. The worker pool exists once per process, so tests that depend on its size run in
 * a child process.
 */
#include "core/gdal/image.hpp"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <memdataset.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/read/thread_pool.hpp"
#include "gdal/driver_fixture.hpp"
#include "support/memory_limit.hpp"

namespace {

using mavo_test::DatasetPtr;
using mavo_test::MessageLog;
using mavo_test::rgb16;
using mavo_test::TestFile;

// Image::IRasterIO is protected; tests reach it through a public alias.
struct ImageAccess : mavo::Image {
  using mavo::Image::IRasterIO;
};

// Calls the override without GDALDataset::RasterIO in front of it. That function replaces zero
// spacings by packed defaults and checks the window itself, so bad values would not reach the
// driver unchanged through it.
CPLErr raw_io(GDALDataset* ds, GDALRWFlag rw, int x, int y, int w, int h, void* data, int bw,
              int bh, GDALDataType type, int n, int* bands, GSpacing ps, GSpacing ls, GSpacing bs,
              GDALRasterIOExtraArg* extra = nullptr) {
  auto* image = dynamic_cast<mavo::Image*>(ds);
  EXPECT_NE(image, nullptr);
  auto io = &ImageAccess::IRasterIO;
  return (image->*io)(rw, x, y, w, h, data, bw, bh, type, n, bands, ps, ls, bs, extra);
}

// Opens with an explicit GDALOpenInfo so that the driver's own result and
// messages are seen without GDAL's dispatch around them.
GDALDataset* open_direct(const std::string& path, const char* header, GDALAccess access,
                         MessageLog& log) {
  GDALOpenInfo info(path.c_str(), access == GA_Update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
  CPLStringList options;
  if (header != nullptr) options.SetNameValue("MAVO_HEADER", header);
  info.papszOpenOptions = options.List();
  // Cleared after GDALOpenInfo is built, so that the log holds just what Image::Open itself
  // reports.
  log.messages.clear();
  GDALDataset* ds = mavo::Image::Open(&info);
  // The list belongs to options, which is destroyed before info because it was declared later;
  // clearing the pointer keeps info from holding a dangling one.
  info.papszOpenOptions = nullptr;
  return ds;
}

// The presence of the option decides, not its value or the file: the path does not exist and the
// value is empty, yet the second request is claimed.
TEST(ImageIdentify, ClaimsExactlyTheRequestsThatCarryTheHeaderOption) {
  GDALOpenInfo info("/vsimem/mavo_gdal/absent.tif", GDAL_OF_READONLY);
  EXPECT_EQ(mavo::Image::Identify(&info), 0);
  CPLStringList options;
  options.SetNameValue("MAVO_HEADER", "");
  info.papszOpenOptions = options.List();
  EXPECT_EQ(mavo::Image::Identify(&info), 1);
  info.papszOpenOptions = nullptr;
}

TEST(ImageOpen, WithoutTheHeaderOptionReturnsNullSilently) {
  MessageLog log;
  EXPECT_EQ(open_direct(rgb16().path, nullptr, GA_ReadOnly, log), nullptr);
  EXPECT_TRUE(log.messages.empty());
}

// One refused open: the request, and the error number and complete text it must produce.
struct OpenFailure {
  const char* name;
  GDALAccess access;
  std::string path;
  std::string header;
  int number;
  std::string message;
};

// Takes the blob by value, so the shared rgb16 blob stays intact. The first byte belongs to the
// magic.
std::vector<uint8_t> with_first_byte_flipped(std::vector<uint8_t> blob) {
  blob[0] ^= 0xff;
  return blob;
}

// The header fields stay valid here; just the total length stops agreeing with the tile count.
std::vector<uint8_t> one_byte_longer(std::vector<uint8_t> blob) {
  blob.push_back(0);
  return blob;
}

// Copies all but the last byte to a second in-memory file, while the blob still describes the full
// one. The check is EXPECT because gtest's ASSERT macros cannot be used in a function that returns
// a value.
std::string truncated_copy(const TestFile& f) {
  vsi_l_offset size = 0;
  GByte* data = VSIGetMemFileBuffer(f.path.c_str(), &size, FALSE);
  const std::string path = "/vsimem/mavo_gdal/short.tif";
  VSILFILE* fp = VSIFOpenL(path.c_str(), "wb");
  EXPECT_EQ(VSIFWriteL(data, 1, size - 1, fp), size - 1);
  VSIFCloseL(fp);
  return path;
}

TEST(ImageOpen, RefusesEveryBadRequestWithItsOwnMessage) {
  using mavo_test::encode_base64;
  const TestFile& f = rgb16();
  const std::string good = encode_base64(f.blob);
  const TestFile half =
      mavo_test::make_file("/vsimem/mavo_gdal/half.tif", 40, 30, 16, 1, MAVO_DTYPE_FLOAT16);
  vsi_l_offset file_size = 0;
  VSIGetMemFileBuffer(f.path.c_str(), &file_size, FALSE);
  const std::string short_path = truncated_copy(f);
  // The tile data runs to the very end of the file, so the bytes needed equal the file size and a
  // file one byte shorter is already refused.
  const std::string need = std::to_string(file_size);
  const std::string have = std::to_string(file_size - 1);

  // Several cases also fix the order of the checks by being wrong in two ways. Update access is
  // reported ahead of the undecodable blob, and the float16 type ahead of the missing file, so
  // neither of those opens gets as far as the file.
  const std::vector<OpenFailure> cases = {
      {"update access, even with a bad blob", GA_Update, f.path, "AAAA", CPLE_NotSupported,
       "MAVO is read-only"},
      {"empty option", GA_ReadOnly, f.path, "", CPLE_AppDefined,
       "Failed to base64-decode MAVO_HEADER"},
      {"nothing decodes", GA_ReadOnly, f.path, "!!!*", CPLE_AppDefined,
       "Failed to base64-decode MAVO_HEADER"},
      {"bad magic", GA_ReadOnly, f.path, encode_base64(with_first_byte_flipped(f.blob)),
       CPLE_AppDefined, "MAVO blob invalid: bad magic"},
      {"one byte too long", GA_ReadOnly, f.path, encode_base64(one_byte_longer(f.blob)),
       CPLE_AppDefined, "MAVO blob invalid: blob size does not match tile count"},
      {"float16 is refused before the file is opened", GA_ReadOnly, "/vsimem/mavo_gdal/missing.tif",
       encode_base64(half.blob), CPLE_NotSupported,
       "MAVO: sample type is not exposable through the GDAL driver, use the native read API"},
      {"missing file", GA_ReadOnly, "/vsimem/mavo_gdal/missing.tif", good, CPLE_OpenFailed,
       "Cannot open file: /vsimem/mavo_gdal/missing.tif"},
      {"file one byte short", GA_ReadOnly, short_path, good, CPLE_AppDefined,
       "MAVO: tile data needs " + need + " bytes, file has " + have},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    EXPECT_EQ(open_direct(c.path, c.header.c_str(), c.access, log), nullptr);
    // ASSERT, because the lines below index the first message. Exactly one is allowed: a second,
    // more general error after the specific one would fail here.
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].cls, CE_Failure);
    EXPECT_EQ(log.messages[0].number, c.number);
    EXPECT_EQ(log.messages[0].text, c.message);
  }
  VSIUnlink(short_path.c_str());
}

// Walking the directory itself holds a descriptor open, and it is counted too. Each call includes
// it alike, so two results can be compared although each is one too high.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A file on disk is needed, since /vsimem files use no descriptors and a leaked handle would not
// show in the count.
TEST(ImageOpen, ShortFileHandleIsClosedAgain) {
  const TestFile& f = rgb16();
  vsi_l_offset size = 0;
  GByte* data = VSIGetMemFileBuffer(f.path.c_str(), &size, FALSE);
  const char* tmp = std::getenv("MAVO_TEST_TMP");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/mavo_gdal_short.tif";
  {
    // The inner scope closes the stream, which flushes the bytes and gives back its descriptor
    // before the first count is taken.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size - 1));
  }
  const std::string header = mavo_test::encode_base64(f.blob);
  MessageLog log;
  const size_t before = open_descriptors();
  // Three attempts make a leak add up: one handle lost per refused open would leave the count
  // three higher.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(open_direct(path, header.c_str(), GA_ReadOnly, log), nullptr);
  EXPECT_EQ(open_descriptors(), before);
  std::filesystem::remove(path);
}

TEST(ImageOpen, GivesOneBandPerFileBandWithTheTilesAsBlocks) {
  const TestFile& f = rgb16();
  DatasetPtr ds(mavo_test::open_file(f));
  ASSERT_TRUE(ds);
  EXPECT_STREQ(ds->GetDriverName(), "MAVO");
  EXPECT_EQ(ds->GetRasterXSize(), 1000);
  EXPECT_EQ(ds->GetRasterYSize(), 700);
  EXPECT_EQ(ds->GetRasterCount(), 3);
  EXPECT_EQ(ds->GetAccess(), GA_ReadOnly);
  EXPECT_EQ(std::string(ds->GetDescription()), f.path);
  for (int b = 1; b <= 3; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    EXPECT_EQ(band->GetRasterDataType(), GDT_UInt16);
    int bx = 0, by = 0;
    // The block size is the nominal tile size even though 1000 and 700 are not multiples of 256;
    // edge blocks are reported no smaller.
    band->GetBlockSize(&bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    EXPECT_EQ(band->GetXSize(), 1000);
    EXPECT_EQ(band->GetYSize(), 700);
  }
}

// GDT_Int8 exists from GDAL 3.7 on. With an older GDAL the same file must be refused with the
// message used for types GDAL cannot express, rather than be opened as unsigned bytes.
TEST(ImageOpen, Int8FollowsTheLinkedGdal) {
  const TestFile f =
      mavo_test::make_file("/vsimem/mavo_gdal/int8.tif", 20, 10, 16, 1, MAVO_DTYPE_INT8);
  MessageLog log;
  DatasetPtr ds(open_direct(f.path, mavo_test::encode_base64(f.blob).c_str(), GA_ReadOnly, log));
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->GetRasterBand(1)->GetRasterDataType(), GDT_Int8);
#else
  EXPECT_FALSE(ds);
  EXPECT_EQ(log.last(),
            "MAVO: sample type is not exposable through the GDAL driver, use the native read API");
#endif
}

TEST(ImageOpen, NumThreadsChoosesNoPoolOrTheProcessPool) {
  const TestFile& f = rgb16();
  struct Case {
    const char* value;
    bool pooled;
  };
  // ALL_CPUS on a machine with one processor amounts to one thread and so gives no pool; the
  // expectation has to follow the machine.
  const bool many_cpus = CPLGetNumCPUs() > 1;
  // A count of one or less, or text without a number, means no pool. ALL_CPUS is matched without
  // regard to case, and \" 2x\" counts as 2: leading blanks and trailing text are ignored.
  const Case cases[] = {{nullptr, false},        {"1", false},   {"0", false},
                        {"-3", false},           {"abc", false}, {"ALL_CPUS", many_cpus},
                        {"all_Cpus", many_cpus}, {"3", true},    {" 2x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    DatasetPtr ds(mavo_test::open_file(f, c.value));
    ASSERT_TRUE(ds);
    auto* image = static_cast<mavo::Image*>(ds.get());
    if (c.pooled) {
      EXPECT_NE(image->pool, nullptr);
      // The open above has already created the pool, so the 2 passed here does not size it; the
      // call just returns the pool that exists.
      EXPECT_EQ(image->pool, mavo::global_thread_pool(2));
    } else {
      EXPECT_EQ(image->pool, nullptr);
    }
  }
}

// The pool is sized once per process, so these run in a process of their own.
class FreshProcess : public ::testing::Test {
 protected:
  // In the threadsafe style gtest starts the test binary again for the child and runs just this
  // test up to the death statement, so no pool made by an earlier test is present there.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcess, NumThreadsAbove1024IsClampedWithADebugMessage) {
  // The statement runs in the child, whose only result is its exit code: 0 requires both the 1024
  // workers and the debug message. CPL_DEBUG is switched on first, as GDAL otherwise drops debug
  // messages before they reach the log's handler.
  EXPECT_EXIT(
      {
        CPLSetConfigOption("CPL_DEBUG", "ON");
        MessageLog log(true);
        DatasetPtr ds(mavo_test::open_file(rgb16(), "5000"));
        bool ok = ds && static_cast<mavo::Image*>(ds.get())->pool != nullptr &&
                  static_cast<mavo::Image*>(ds.get())->pool->worker_count() == 1024;
        bool said = false;
        for (const auto& m : log.messages) {
          // With debugging on, GDAL sends other messages too, so the log is searched instead of
          // being compared as a whole.
          if (m.cls == CE_Debug &&
              m.text.find("NUM_THREADS=5000 clamped to 1024") != std::string::npos) {
            said = true;
          }
        }
        std::exit(ok && said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, LaterCountsGetTheFirstPool) {
  // The first open asks for 16 threads and the second for 4. Both must hold the same pool with 16
  // workers, so the later, smaller request neither resizes nor replaces it.
  EXPECT_EXIT(
      {
        DatasetPtr first(mavo_test::open_file(rgb16(), "16"));
        DatasetPtr second(mavo_test::open_file(rgb16(), "4"));
        auto* a = static_cast<mavo::Image*>(first.get())->pool;
        auto* b = static_cast<mavo::Image*>(second.get())->pool;
        std::exit(a != nullptr && a == b && b->worker_count() == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Dataset reads ----------------------------------------------------------

TEST(ImageRasterIO, RefusesBadArgumentsWithTheirMessages) {
  DatasetPtr ds(mavo_test::open_file(rgb16()));
  ASSERT_TRUE(ds);
  std::vector<uint16_t> buf(1000 * 700 * 3);
  void* data = buf.data();
  int one[] = {1};
  int two[] = {1, 2};
  int zero[] = {0};
  int four[] = {4};
  // The bad entries are 5 and 0, in that order; the message must name 5, which shows that the list
  // is checked from the front.
  int five[] = {1, 5, 0};
  struct Case {
    const char* name;
    GDALRWFlag rw;
    int x, y, w, h;
    void* data;
    int n;
    int* bands;
    GSpacing ps, ls, bs;
    int number;
    const char* message;
  };
  const char* spacing = "mavo: non-positive buffer spacing is not supported";
  const char* window = "mavo: requested window out of bounds";
  // The write case is wrong in nearly every argument, so its message shows that the direction is
  // tested first. Columns 901 to 1000 end one past the last valid column, 999. In the huge offset
  // case 2147483600 + 100 exceeds the largest 32-bit int, 2147483647, so a sum taken in int would
  // overflow and could slip past the bounds check.
  const Case cases[] = {
      {"write", GF_Write, -5, 0, 0, 0, nullptr, 0, nullptr, 0, 0, 0, CPLE_NotSupported,
       "mavo: dataset is read-only"},
      {"no bands", GF_Read, 0, 0, 10, 10, data, 0, one, 2, 20, 200, CPLE_IllegalArg,
       "mavo: invalid RasterIO arguments"},
      {"null band list", GF_Read, 0, 0, 10, 10, data, 1, nullptr, 2, 20, 200, CPLE_IllegalArg,
       "mavo: invalid RasterIO arguments"},
      {"null buffer", GF_Read, 0, 0, 10, 10, nullptr, 1, one, 2, 20, 200, CPLE_IllegalArg,
       "mavo: invalid RasterIO arguments"},
      {"two bands, band spacing 0", GF_Read, 0, 0, 10, 10, data, 2, two, 2, 20, 0, CPLE_IllegalArg,
       spacing},
      {"bottom-up lines", GF_Read, 0, 0, 10, 10, data, 1, one, 2, -20, 0, CPLE_IllegalArg, spacing},
      {"zero pixel spacing", GF_Read, 0, 0, 10, 10, data, 1, one, 0, 20, 0, CPLE_IllegalArg,
       spacing},
      {"width 0", GF_Read, 0, 0, 0, 10, data, 1, one, 2, 20, 0, CPLE_IllegalArg, window},
      {"one pixel beyond", GF_Read, 901, 0, 100, 10, data, 1, one, 2, 200, 0, CPLE_IllegalArg,
       window},
      {"negative offset", GF_Read, 0, -1, 10, 10, data, 1, one, 2, 20, 0, CPLE_IllegalArg, window},
      {"huge offset", GF_Read, 0, 2147483600, 10, 100, data, 1, one, 2, 20, 0, CPLE_IllegalArg,
       window},
      {"band 0", GF_Read, 0, 0, 10, 10, data, 1, zero, 2, 20, 0, CPLE_IllegalArg,
       "mavo: band 0 out of range [1, 3]"},
      {"band 4", GF_Read, 0, 0, 10, 10, data, 1, four, 2, 20, 0, CPLE_IllegalArg,
       "mavo: band 4 out of range [1, 3]"},
      {"first bad entry", GF_Read, 0, 0, 10, 10, data, 3, five, 2, 20, 200, CPLE_IllegalArg,
       "mavo: band 5 out of range [1, 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    // The buffer has the size of the window and the type of the file, so none of these requests
    // asks for resampling or conversion.
    EXPECT_EQ(raw_io(ds.get(), c.rw, c.x, c.y, c.w, c.h, c.data, c.w, c.h, GDT_UInt16, c.n, c.bands,
                     c.ps, c.ls, c.bs),
              CE_Failure);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].number, c.number);
    EXPECT_EQ(log.messages[0].text, c.message);
  }
  // With one band the band spacing is never used.
  MessageLog log;
  // The same zero band spacing is refused above when two bands are asked for.
  EXPECT_EQ(raw_io(ds.get(), GF_Read, 0, 0, 10, 10, data, 10, 10, GDT_UInt16, 1, one, 2, 20, 0),
            CE_None);
  EXPECT_TRUE(log.messages.empty());
}

// Expected samples of a native read: band list, window and byte spacings.
void expect_native(const TestFile& f, const std::vector<uint8_t>& buf, int x, int y, int w, int h,
                   const std::vector<int>& bands, int64_t ps, int64_t ls, int64_t bs) {
  int bad = 0;
  for (size_t k = 0; k < bands.size(); ++k) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        // List position k, not the band number, picks the place in the buffer. With bands {3, 2,
        // 1} interleaved as uint16, ps is 6 and bs is 2, so band 2 (k = 1) at row 0, column 10
        // lies at byte 2 + 60 = 62.
        const uint8_t* got = buf.data() + static_cast<int64_t>(k) * bs + r * ls + c * ps;
        // The increment is reached on a mismatch alone, so bad counts them all while just the
        // first three are printed.
        if (std::memcmp(got, f.sample(bands[k], y + r, x + c), f.bps) != 0 && ++bad <= 3) {
          ADD_FAILURE() << "band " << bands[k] << " row " << y + r << " col " << x + c;
        }
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(ImageRasterIO, NativeReadsMatchTheSourceForEveryLayout) {
  const TestFile& f = rgb16();
  struct Case {
    const char* name;
    int x, y, w, h;
    std::vector<int> bands;
    bool interleaved;
    const char* threads;
  };
  // Between them the cases read full and cropped tiles, parts of tiles, a band listed twice and
  // bands out of file order, inline and on the pool.
  const Case cases[] = {
      {"whole image", 0, 0, 1000, 700, {1, 2, 3}, false, nullptr},
      {"one tile", 256, 256, 256, 256, {2}, false, nullptr},
      {"unaligned window over edge tiles", 300, 10, 700, 690, {3, 1}, false, nullptr},
      {"repeated band, pixel-interleaved", 200, 600, 600, 100, {2, 2}, true, nullptr},
      {"reordered, interleaved, pooled", 0, 0, 1000, 700, {3, 2, 1}, true, "4"},
      {"single pixel in the corner", 999, 699, 1, 1, {1}, false, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetPtr ds(mavo_test::open_file(f, c.threads));
    ASSERT_TRUE(ds);
    const int n = static_cast<int>(c.bands.size());
    const int64_t bps = 2;
    // For the whole image in {3, 2, 1} interleaved this gives ps 6, ls 6000 and bs 2;
    // band-sequential it gives 2, 2000 and 1400000. Both layouts are packed, so the buffer has no
    // gaps.
    const int64_t ps = c.interleaved ? bps * n : bps;
    const int64_t ls = ps * c.w;
    const int64_t bs = c.interleaved ? bps : ls * c.h;
    std::vector<uint8_t> buf(static_cast<size_t>(c.w) * c.h * n * bps, 0xEE);
    std::vector<int> bands = c.bands;
    ASSERT_EQ(ds->RasterIO(GF_Read, c.x, c.y, c.w, c.h, buf.data(), c.w, c.h, GDT_UInt16, n,
                           bands.data(), ps, ls, bs, nullptr),
              CE_None);
    expect_native(f, buf, c.x, c.y, c.w, c.h, c.bands, ps, ls, bs);
  }
}

// GDAL's own in-memory dataset over the whole source: the reference for
// resampled and converted reads.
struct Reference {
  // The bands point straight into f.pixels: FALSE tells GDAL not to take ownership, and nothing is
  // copied. The TestFile must therefore outlive the Reference, and type must be as wide as f.bps.
  // The const_cast satisfies the GDAL signature; the tests just read through it.
  explicit Reference(const TestFile& f, GDALDataType type = GDT_UInt16)
      : ds(MEMDataset::Create("", static_cast<int>(f.width), static_cast<int>(f.height), 0,
                              GDT_Unknown, nullptr)) {
    for (int b = 1; b <= f.bands; ++b) {
      auto* data = const_cast<uint8_t*>(f.sample(b, 0, 0));
      ds->AddMEMBand(MEMCreateRasterBandEx(ds.get(), b, data, type, static_cast<GSpacing>(f.bps),
                                           static_cast<GSpacing>(f.bps) * f.width, FALSE));
    }
  }
  std::unique_ptr<MEMDataset> ds;
};

// One read whose buffer differs from the window in size, or from the file in sample type, so that
// pixels cannot be copied over as they are.
struct StagedCase {
  const char* name;
  int x, y, w, h, bw, bh;
  GDALDataType type;
  std::optional<GDALRIOResampleAlg> alg;  // none: no extra argument
  std::vector<int> bands;
};

// A resampled or converted read gives what GDAL gives over the source itself.
void expect_staged(GDALDataset* ds, const Reference& ref, const StagedCase& c) {
  SCOPED_TRACE(c.name);
  const int n = static_cast<int>(c.bands.size());
  const size_t size = static_cast<size_t>(c.bw) * c.bh * n * GDALGetDataTypeSizeBytes(c.type);
  // The two fills differ in every bit, so a byte that neither read writes shows up as a difference
  // instead of matching by chance.
  std::vector<uint8_t> got(size, 0x55), want(size, 0xAA);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  // INIT_RASTERIO_EXTRA_ARG selects nearest neighbour. Without an algorithm the tested dataset is
  // given a null argument while the reference gets these defaults, so the case also checks that
  // the two mean the same.
  if (c.alg) extra.eResampleAlg = *c.alg;
  std::vector<int> bands = c.bands;
  // Spacings of 0 make GDAL fill in a packed, band-sequential layout, which is what size was
  // computed for: 50 x 5 pixels of two uint16 bands take 1000 bytes.
  ASSERT_EQ(ds->RasterIO(GF_Read, c.x, c.y, c.w, c.h, got.data(), c.bw, c.bh, c.type, n,
                         bands.data(), 0, 0, 0, c.alg ? &extra : nullptr),
            CE_None);
  ASSERT_EQ(ref.ds->RasterIO(GF_Read, c.x, c.y, c.w, c.h, want.data(), c.bw, c.bh, c.type, n,
                             bands.data(), 0, 0, 0, &extra),
            CE_None);
  EXPECT_TRUE(got == want);
}

TEST(ImageRasterIO, StagedReadsEqualGdalsOwnResamplingAndConversion) {
  const TestFile& f = rgb16();
  Reference ref(f);
  DatasetPtr ds(mavo_test::open_file(f));
  ASSERT_TRUE(ds);
  // The larger-nearest window starts at 250 and spans 20 columns and 15 rows, so it crosses the
  // tile border at 256 both ways. The edge case ends on the last column and the last row.
  const StagedCase cases[] = {
      {"smaller, nearest by default", 300, 10, 100, 10, 50, 5, GDT_UInt16, std::nullopt, {1}},
      {"smaller, average", 300, 10, 100, 10, 50, 5, GDT_UInt16, GRIORA_Average, {2, 3}},
      {"edge, average", 900, 600, 100, 100, 10, 10, GDT_UInt16, GRIORA_Average, {1}},
      {"larger, nearest", 250, 250, 20, 15, 47, 31, GDT_UInt16, GRIORA_NearestNeighbour, {3}},
      {"converted to float32", 300, 10, 100, 10, 100, 10, GDT_Float32, std::nullopt, {1, 1}},
      {"whole image halved, average",
       0,
       0,
       1000,
       700,
       500,
       350,
       GDT_UInt16,
       GRIORA_Average,
       {1, 2, 3}},
  };
  for (const auto& c : cases) expect_staged(ds.get(), ref, c);
}

#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
// Signed bytes on both sides of zero: read as they are, and through GDAL's
// resampling and conversion, which must see them as signed.
TEST(ImageRasterIO, Int8ReadsExactlyNativeAndStaged) {
  const TestFile f =
      mavo_test::make_file("/vsimem/mavo_gdal/int8_pixels.tif", 100, 70, 32, 2, MAVO_DTYPE_INT8);
  // These guard the test data, not the driver. The fixture stores v * 3 + 128 modulo 256: 0
  // becomes 0x80, which is -128, and 43 becomes 1. Without both signs, a read that took the bytes
  // as unsigned might still pass.
  ASSERT_TRUE(std::any_of(f.pixels.begin(), f.pixels.end(), [](uint8_t v) { return v >= 0x80; }));
  ASSERT_TRUE(std::any_of(f.pixels.begin(), f.pixels.end(), [](uint8_t v) { return v < 0x80; }));
  Reference ref(f, GDT_Int8);
  const StagedCase staged[] = {
      {"halved, average", 0, 0, 100, 70, 50, 35, GDT_Int8, GRIORA_Average, {1, 2}},
      {"edge, larger, nearest", 90, 60, 10, 10, 25, 25, GDT_Int8, GRIORA_NearestNeighbour, {2}},
      {"converted to int16", 10, 5, 80, 60, 80, 60, GDT_Int16, std::nullopt, {2, 1}},
      // The whole image, so that the bilinear kernel meets the same edges.
      {"whole, to float32, bilinear", 0, 0, 100, 70, 50, 35, GDT_Float32, GRIORA_Bilinear, {1}},
  };
  // The cast gives both list elements the type const char*; a bare nullptr next to a string
  // literal would leave the list without a single type to deduce.
  for (const char* threads : {static_cast<const char*>(nullptr), "4"}) {
    SCOPED_TRACE(threads != nullptr ? threads : "1");
    DatasetPtr ds(mavo_test::open_file(f, threads));
    ASSERT_TRUE(ds);
    // Native: the whole image, bands swapped, band-sequential; then an
    // unaligned pixel-interleaved window.
    std::vector<uint8_t> buf(100 * 70 * 2, 0xEE);
    std::vector<int> bands = {2, 1};
    // The line spacing of 100 bytes and band spacing of 100 * 70 = 7000 put band 2 in the first
    // half of the buffer and band 1 in the second.
    ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, 100, 70, buf.data(), 100, 70, GDT_Int8, 2, bands.data(),
                           1, 100, 7000, nullptr),
              CE_None);
    expect_native(f, buf, 0, 0, 100, 70, bands, 1, 100, 7000);
    // Two bytes per pixel over 50 columns again make lines of 100 bytes. The read fills the first
    // 4000 bytes of the reused buffer, and expect_native looks at those alone.
    ASSERT_EQ(ds->RasterIO(GF_Read, 33, 17, 50, 40, buf.data(), 50, 40, GDT_Int8, 2, bands.data(),
                           2, 100, 1, nullptr),
              CE_None);
    expect_native(f, buf, 33, 17, 50, 40, bands, 2, 100, 1);
    for (const auto& c : staged) expect_staged(ds.get(), ref, c);
  }
}
#endif

TEST(ImageRasterIO, FloatingPointSourceWindowIsShiftedToTheStagingWindow) {
  const TestFile& f = rgb16();
  Reference ref(f);
  DatasetPtr ds(mavo_test::open_file(f));
  ASSERT_TRUE(ds);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = GRIORA_Bilinear;
  // GDAL ignores the four dfX and dfY values unless this flag is set. They describe columns 300.5
  // to 400 and rows 10.25 to 19.75, inside the integer window of the call. Measured from a staging
  // buffer that begins at (300, 10), the offsets are 0.5 and 0.25; passing them on unshifted would
  // sample far outside it.
  extra.bFloatingPointWindowValidity = TRUE;
  extra.dfXOff = 300.5;
  extra.dfYOff = 10.25;
  extra.dfXSize = 99.5;
  extra.dfYSize = 9.5;
  int band = 1;
  std::vector<uint16_t> got(50 * 5), want(50 * 5);
  // Bilinear reads neighbours; this window keeps them inside the staging window.
  ASSERT_EQ(ds->RasterIO(GF_Read, 300, 10, 100, 10, got.data(), 50, 5, GDT_UInt16, 1, &band, 0, 0,
                         0, &extra),
            CE_None);
  ASSERT_EQ(ref.ds->RasterIO(GF_Read, 300, 10, 100, 10, want.data(), 50, 5, GDT_UInt16, 1, &band, 0,
                             0, 0, &extra),
            CE_None);
  EXPECT_EQ(got, want);
}

TEST(ImageRasterIO, CorruptFrameFailsWithTheTilesOwnMessageOnly) {
  const TestFile f =
      mavo_test::make_file("/vsimem/mavo_gdal/corrupt.tif", 64, 64, 32, 1, MAVO_DTYPE_UINT16);
  // The second tile.
  ASSERT_NO_FATAL_FAILURE(mavo_test::corrupt_frame(f, 1, 0x5A));

  // On the pool the tile fails on a worker: the driver raises its message
  // again on this thread, so both runs show the same single message.
  std::string inline_text;
  // The run without a pool has to come first, because it supplies the text that the pooled run is
  // compared with.
  for (const char* threads : {static_cast<const char*>(nullptr), "4"}) {
    SCOPED_TRACE(threads != nullptr ? threads : "inline");
    DatasetPtr ds(mavo_test::open_file(f, threads));
    ASSERT_TRUE(ds);
    std::vector<uint16_t> buf(64 * 64);
    int band = 1;
    // GDAL's pushed error handlers belong to the thread that pushed them, so a message that stayed
    // on a worker would be absent from this log.
    MessageLog log;
    EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, 64, 64, buf.data(), 64, 64, GDT_UInt16, 1, &band, 0, 0, 0,
                           nullptr),
              CE_Failure);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].cls, CE_Failure);
    EXPECT_EQ(log.messages[0].number, CPLE_AppDefined);
    EXPECT_EQ(log.messages[0].text.rfind("mavo: OpenZL decode failed: ", 0), 0u)
        << log.messages[0].text;
    // The comparison below is trivially true in the inline run and carries weight in the pooled
    // one and in the staged reads.
    if (threads == nullptr) inline_text = log.messages[0].text;
    EXPECT_EQ(log.messages[0].text, inline_text);

    // The staged path stops at the same tile.
    log.messages.clear();
    // Halving the size to 32 x 32 takes the read off the native path. The damaged tile lies inside
    // the window, so the failure must surface before resampling, with no second message from GDAL.
    EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, 64, 64, buf.data(), 32, 32, GDT_UInt16, 1, &band, 0, 0, 0,
                           nullptr),
              CE_Failure);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, inline_text);
  }
}

// Appends the low-order bytes of v, least significant first: 65535 in four bytes becomes FF FF 00
// 00.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(ImageRasterIO, StagingTooLargeForAByteCountIsRefused) {
  // A 2^20-pixel square cfloat64 image of 1-byte frames: a whole-image
  // staged read of 2^19 listed bands needs 2^63 staging bytes.
  const uint32_t side = 1u << 20;
  // Rounds up: 16 tiles of 65535 cover 1048560 pixels and leave 16 over, so there are 17 tiles a
  // side and 289 in all.
  const uint32_t tiles = (side + 65534) / 65535;
  std::vector<uint8_t> blob = {'d', 'r', 'e', 'b'};
  put_le(blob, 1, 2);
  put_le(blob, side, 4);
  put_le(blob, side, 4);
  put_le(blob, 65535, 2);
  put_le(blob, 65535, 2);
  put_le(blob, 1, 2);
  blob.push_back(128);
  blob.push_back(6);
  put_le(blob, 0, 4);
  // One four-byte size per tile, each declaring a frame of a single byte.
  for (uint32_t i = 0; i < tiles * tiles; ++i) put_le(blob, 1, 4);
  const std::string path = "/vsimem/mavo_gdal/huge.tif";
  // Opening refuses a file shorter than its declared frames, so one byte for each of the 289 tiles
  // is written. Their content does not matter, as the read must be refused before it decodes
  // anything.
  std::vector<uint8_t> file(tiles * tiles, 0);
  VSILFILE* fp = VSIFOpenL(path.c_str(), "wb");
  ASSERT_EQ(VSIFWriteL(file.data(), 1, file.size(), fp), file.size());
  VSIFCloseL(fp);

  DatasetPtr ds(mavo_test::open_dataset(path, mavo_test::encode_base64(blob)));
  ASSERT_TRUE(ds);
  // Repeating band 1 is allowed and multiplies the demand without a larger file: 2^40 pixels x 16
  // bytes x 2^19 entries is 2^63, one more than a signed 64-bit count can hold. The output is one
  // pixel per entry, so buf needs just 8 MiB.
  std::vector<int> bands(1u << 19, 1);
  std::vector<uint8_t> buf(bands.size() * 16, 0x77);
  MessageLog log;
  EXPECT_EQ(
      raw_io(ds.get(), GF_Read, 0, 0, static_cast<int>(side), static_cast<int>(side), buf.data(), 1,
             1, GDT_CFloat64, static_cast<int>(bands.size()), bands.data(), 16, 16, 16),
      CE_Failure);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].number, CPLE_OutOfMemory);
  EXPECT_EQ(log.messages[0].text, "mavo: out of memory for staging buffer");
  // The refusal has to come before any output is written, so the fill must survive in the whole
  // buffer.
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0x77; }));
  ds.reset();
  VSIUnlink(path.c_str());
}

// A blob that declares one 65535 x 65535 uint16 tile over a 512-byte frame:
// a 1 x 1 read, staged or native, costs what the frame holds, not 8 GiB of
// tile or staging, and fails with the tile's own message.
TEST(ImageRasterIO, DeclaredTileBeyondItsFrameCostsOnlyTheFrame) {
  // The frame decodes to 256 samples of two bytes, the size 512 in the message expected below,
  // while the blob declares 65535 x 65535 x 2 = 8589672450 bytes for the tile.
  std::vector<uint16_t> values(256, 7);
  const auto frame = mavo_test::compress_numeric(values.data(), 2, values.size());
  const std::string path = "/vsimem/mavo_gdal/declared_tile.tif";
  VSILFILE* fp = VSIFOpenL(path.c_str(), "wb");
  ASSERT_EQ(VSIFWriteL(frame.data(), 1, frame.size(), fp), frame.size());
  VSIFCloseL(fp);
  std::vector<uint8_t> blob = {'d', 'r', 'e', 'b'};
  put_le(blob, 1, 2);
  put_le(blob, 65535, 4);
  put_le(blob, 65535, 4);
  put_le(blob, 65535, 2);
  put_le(blob, 65535, 2);
  put_le(blob, 1, 2);
  blob.push_back(16);
  blob.push_back(1);
  put_le(blob, 0, 4);
  put_le(blob, frame.size(), 4);
  DatasetPtr ds(mavo_test::open_dataset(path, mavo_test::encode_base64(blob)));
  ASSERT_TRUE(ds);

  // Float64 differs from the uint16 of the file and forces conversion through staging; UInt16
  // takes the native path. Both must end in the same message.
  for (const GDALDataType type : {GDT_Float64, GDT_UInt16}) {
    SCOPED_TRACE(GDALGetDataTypeName(type));
    // The budget is 256 MiB, far below the declared tile, so an allocation sized from the header
    // cannot fit. The result tells the outcomes apart: 1 if the read did not fail, 2 if the
    // messages were not as expected, 0 if all was right.
    const int got = mavo_test::run_with_memory_budget(uint64_t{256} << 20, [&] {
      MessageLog log;
      // Eight bytes hold one sample of either type.
      double buf = 0;
      int band = 1;
      if (ds->RasterIO(GF_Read, 0, 0, 1, 1, &buf, 1, 1, type, 1, &band, 0, 0, 0, nullptr) !=
          CE_Failure) {
        return 1;
      }
      const bool told = log.messages.size() == 1 &&
                        log.messages[0].text ==
                            "mavo: unexpected tile output (type 4, width 0, size 512; expected "
                            "numeric width 2, size 8589672450)";
      return told ? 0 : 2;
    });
    EXPECT_EQ(got, 0);
  }
  // The dataset is closed before its file is removed, so the driver no longer has the file open
  // when it goes.
  ds.reset();
  VSIUnlink(path.c_str());
}

}  // namespace
