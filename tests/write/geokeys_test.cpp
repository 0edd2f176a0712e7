/*
 * Checks how a CRS text becomes the three GeoTIFF tag payloads. build_geokeys has a small probe
 * TIFF written under /vsimem and takes the geo tags from it, which is the job of parse_probe. The
 * tests look at the resulting keys, at the numbering and removal of the probes, also under
 * threads, and at parse_probe alone on TIFFs built by hand with classic_tiff. The last test covers
 * set_proj_data, which changes process-wide state and therefore restores it.
 */
#include "core/write/geokeys.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace mavo {
namespace {

// Joins byte pairs as little-endian. An odd last byte is dropped silently, so the even length has
// to be checked separately.
std::vector<uint16_t> shorts(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

// The value of a GeoKey stored in the directory itself; -1 when absent.
int key_value(const GeoKeys& keys, uint16_t id) {
  const auto d = shorts(keys.key_directory);
  for (size_t k = 4; k + 3 < d.size(); k += 4) {
    if (d[k] == id && d[k + 1] == 0) return d[k + 3];
  }
  return -1;
}

// Lists leftover probes by their name prefix. VSIReadDir may return null for an empty directory,
// which the loop takes as no names.
std::vector<std::string> probe_files() {
  std::vector<std::string> out;
  char** names = VSIReadDir("/vsimem/");
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    if (std::string(*n).starts_with("mavo_geokeys_")) out.emplace_back(*n);
  }
  CSLDestroy(names);
  return out;
}

TEST(BuildGeoKeys, ProjectedCrs) {
  auto keys = build_geokeys("EPSG:32633", false);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_FALSE(keys->key_directory.empty());
  // Must hold before shorts is trusted with the payload, since that helper would hide an odd byte.
  EXPECT_EQ(keys->key_directory.size() % 2, 0u);
  const auto d = shorts(keys->key_directory);
  EXPECT_EQ(d[0], 1);                        // directory version
  EXPECT_EQ(d.size(), 4u + 4u * d[3]);       // header plus one record per key
  EXPECT_EQ(key_value(*keys, 3072), 32633);  // ProjectedCSTypeGeoKey
  EXPECT_EQ(key_value(*keys, 1025), 1);      // RasterPixelIsArea
  ASSERT_FALSE(keys->ascii_params.empty());
  // The terminating NUL is part of an ASCII tag's count, so it has to survive in the payload.
  EXPECT_EQ(keys->ascii_params.back(), '\0');
  EXPECT_TRUE(probe_files().empty());
}

TEST(BuildGeoKeys, PixelIsPointOnlyChangesTheRasterType) {
  auto area = build_geokeys("EPSG:4326", false);
  auto point = build_geokeys("EPSG:4326", true);
  ASSERT_TRUE(area && point);
  EXPECT_EQ(key_value(*area, 1025), 1);
  EXPECT_EQ(key_value(*point, 1025), 2);
  auto a = shorts(area->key_directory), p = shorts(point->key_directory);
  ASSERT_EQ(a.size(), p.size());
  size_t differing = 0;
  // Counts unequal shorts. The single difference allowed is the value of key 1025, going from 1 to
  // 2.
  for (size_t i = 0; i < a.size(); ++i) differing += a[i] != p[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(area->double_params, point->double_params);
  EXPECT_EQ(area->ascii_params, point->ascii_params);
}

// A projection with no EPSG code must spell out its parameters, and those go into the doubles tag
// at 8 bytes each.
TEST(BuildGeoKeys, CustomCrsCarriesDoubles) {
  auto keys = build_geokeys(
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +x_0=0 +y_0=0 +ellps=GRS80 +units=m",
      false);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_FALSE(keys->double_params.empty());
  EXPECT_EQ(keys->double_params.size() % 8, 0u);
}

TEST(BuildGeoKeys, UnrecognisedCrsQuotesTheWholeText) {
  // 321 characters, long enough to expose a message cut off at 255.
  const std::string text = "definitely not a crs " + std::string(300, 'z');
  CPLPushErrorHandler(CPLQuietErrorHandler);
  auto keys = build_geokeys(text, false);
  CPLPopErrorHandler();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "unrecognised CRS: " + text);
  EXPECT_TRUE(probe_files().empty());
}

// OGR's general user-input parser can treat a text as a file name and read the CRS from there. The
// file planted here holds a valid definition, so a lookup by name would succeed and fail the test.
TEST(BuildGeoKeys, CrsTextNeverLoadsAFile) {
  // A file holding a valid WKT: naming it must not make it the CRS.
  OGRSpatialReference utm;
  utm.importFromEPSG(32633);
  char* wkt = nullptr;
  utm.exportToWkt(&wkt);
  const std::string path = "/vsimem/crs_as_file.wkt";
  VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
  VSIFWriteL(wkt, 1, std::strlen(wkt), f);
  VSIFCloseL(f);
  CPLFree(wkt);
  CPLPushErrorHandler(CPLQuietErrorHandler);
  auto keys = build_geokeys(path, false);
  CPLPopErrorHandler();
  // Removed before the assertions, so that a failing one does not leave the file for later tests.
  VSIUnlink(path.c_str());
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "unrecognised CRS: " + path);
}

TEST(BuildGeoKeys, ProbesAreNumberedAndRemoved) {
  // Stand-ins at the next probe names reveal which numbers the calls take:
  // each probe replaces and then removes the file of its number.
  const int n = 4000;
  // Creates an empty file for each number. Running it again refills the gap a probe left, so the
  // next reading shows only new numbers.
  auto plant = [&] {
    for (int i = 0; i < n; ++i) {
      const std::string name = "/vsimem/mavo_geokeys_" + std::to_string(i) + ".tif";
      VSIFCloseL(VSIFOpenL(name.c_str(), "wb"));
    }
  };
  // A planted file that has gone missing marks a number that some probe used and then removed.
  auto taken = [&] {
    std::vector<int> missing;
    for (int i = 0; i < n; ++i) {
      const std::string name = "/vsimem/mavo_geokeys_" + std::to_string(i) + ".tif";
      VSIStatBufL st;
      if (VSIStatL(name.c_str(), &st) != 0) missing.push_back(i);
    }
    return missing;
  };
  auto clean = [&] {
    for (int i = 0; i < n; ++i) {
      VSIUnlink(("/vsimem/mavo_geokeys_" + std::to_string(i) + ".tif").c_str());
    }
  };
  plant();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  EXPECT_FALSE(build_geokeys("nonsense", false));
  CPLPopErrorHandler();
  EXPECT_TRUE(taken().empty()) << "a refused CRS takes no number";

  ASSERT_TRUE(build_geokeys("EPSG:4326", false));
  const auto first = taken();
  // The number itself depends on which tests ran before, so only the count is asserted, and the
  // next call is compared relative to it.
  ASSERT_EQ(first.size(), 1u);
  plant();
  ASSERT_TRUE(build_geokeys("EPSG:4326", true));
  // If the first call took 3, the refilled files must now lack exactly 4.
  EXPECT_EQ(taken(), std::vector<int>{first[0] + 1});
  clean();
  EXPECT_TRUE(probe_files().empty());
}

// Eight threads make ten calls each. Sharing a probe name would let one call overwrite or delete
// the file another is still reading, which would show as an error or different keys.
TEST(BuildGeoKeys, ConcurrentCallsGetTheirOwnProbes) {
  // Built before any thread starts, so the reference comes from an undisturbed call.
  const auto want = build_geokeys("EPSG:32633", false);
  ASSERT_TRUE(want);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto keys = build_geokeys("EPSG:32633", false);
        if (!keys || keys->key_directory != want->key_directory ||
            keys->ascii_params != want->ascii_params) {
          // The threads only count and leave the assertion to the main thread; the counter is
          // atomic because they all add to it.
          ++mismatches;
        }
      }
    });
  }
  // The lambdas hold references to locals of this test, so the threads have to finish before the
  // result is read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(probe_files().empty());
}

// A classic little-endian TIFF with one IFD of the given 12-byte entries.
struct ProbeEntry {
  uint16_t tag, type;
  uint32_t count;
  std::vector<uint8_t> payload;  // placed after the IFD when above 4 bytes
};

std::vector<uint8_t> classic_tiff(const std::vector<ProbeEntry>& entries) {
  // Header of 8 bytes, 2 for the entry count, 12 per entry and 4 zero bytes for no further IFD.
  // With one entry that is 26, where the first outside payload then begins.
  std::vector<uint8_t> out(8 + 2 + 12 * entries.size() + 4, 0);
  // Indexes through the vector on each write, so it stays valid after an insert below has moved
  // the storage.
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  out[0] = out[1] = 'I';
  put(2, 42, 2);
  put(4, 8, 4);
  put(8, uint32_t(entries.size()), 2);
  for (size_t j = 0; j < entries.size(); ++j) {
    const auto& e = entries[j];
    const size_t at = 10 + 12 * j;
    put(at, e.tag, 2);
    put(at + 2, e.type, 2);
    put(at + 4, e.count, 4);
    if (e.payload.size() <= 4) {
      std::memcpy(out.data() + at + 8, e.payload.data(), e.payload.size());
    } else {
      // The offset is the file's current end, so it must be stored before the payload is appended.
      put(at + 8, uint32_t(out.size()), 4);
      out.insert(out.end(), e.payload.begin(), e.payload.end());
    }
  }
  return out;
}

TEST(ParseProbe, CopiesTheGeoTags) {
  const std::vector<uint8_t> dir1 = {1, 0, 1, 0, 0, 0, 0, 0};
  // Twice the length of dir1, so the two entries with the same tag cannot be confused.
  const std::vector<uint8_t> dir2 = {1, 0, 1, 0, 1, 0, 0, 0, 0, 4, 0, 0, 1, 0, 9, 0};
  const std::vector<uint8_t> ascii = {'a', '|', 0};
  auto keys = parse_probe(classic_tiff(
      {{256, 3, 1, {1, 0}}, {34735, 3, 4, dir1}, {34737, 2, 3, ascii}, {34735, 3, 8, dir2}}));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->key_directory, dir2) << "the later entry wins";
  EXPECT_EQ(keys->ascii_params, ascii) << "three bytes lie inside the entry";
  EXPECT_TRUE(keys->double_params.empty());
}

TEST(ParseProbe, Refusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const std::vector<uint8_t> dir = {1, 0, 1, 0, 0, 0, 0, 0};
  // A sound 34-byte file: 26 up to the end of the IFD and 8 of directory payload. The broken
  // variants each change one thing in it.
  auto valid = classic_tiff({{34735, 3, 4, dir}});
  auto big_endian = valid;
  big_endian[0] = big_endian[1] = 'M';
  auto bigtiff = valid;
  bigtiff[2] = 43;
  auto ifd_out = valid;
  // Moves the IFD offset from 8 to 200, past the end of the file.
  ifd_out[4] = 200;
  auto entry_cut = valid;
  // Leaves 11 of the 12 bytes of the only entry, while its count of 1 is still readable.
  entry_cut.resize(10 + 11);
  // Declares 1000 doubles, 8000 bytes, over a payload of 16. The directory after it is sound, so
  // the refusal must come from the doubles entry.
  auto payload_out =
      classic_tiff({{34736, 12, 1000, std::vector<uint8_t>(16, 0)}, {34735, 3, 4, dir}});
  // The same 8 bytes typed as two LONGs; a directory counts only when its type is SHORT.
  auto long_directory = classic_tiff({{34735, 4, 2, dir}});
  const Case cases[] = {
      {"too short", {'I', 'I', 42, 0, 8, 0, 0}, "probe is not classic little-endian TIFF"},
      {"big endian", big_endian, "probe is not classic little-endian TIFF"},
      {"bigtiff", bigtiff, "probe is not classic little-endian TIFF"},
      {"ifd out of range", ifd_out, "probe IFD out of range"},
      {"entry cut", entry_cut, "probe entry out of range"},
      {"payload out of range", payload_out, "probe tag payload out of range"},
      {"directory of LONGs", long_directory, "probe carried no GeoKeyDirectory"},
      {"no entries", classic_tiff({}), "probe carried no GeoKeyDirectory"},
  };
  for (const Case& c : cases) {
    auto keys = parse_probe(c.bytes);
    ASSERT_FALSE(keys) << c.name;
    EXPECT_EQ(keys.error(), c.text) << c.name;
  }
}

TEST(SetProjData, SetsOnlyWhatIsGiven) {
  char** before = OSRGetPROJSearchPaths();
  // Copied into a string, because the pointer GDAL returns need not survive the option being
  // changed below.
  const std::string gdal_data_before = CPLGetConfigOption("GDAL_DATA", "");
  // Null and empty both mean not given, and each argument is tried in both forms.
  set_proj_data(nullptr, "");
  set_proj_data("", nullptr);
  char** unchanged = OSRGetPROJSearchPaths();
  EXPECT_TRUE(CSLCount(before) == CSLCount(unchanged));
  EXPECT_EQ(CPLGetConfigOption("GDAL_DATA", ""), gdal_data_before);

  set_proj_data(nullptr, "/tmp/mavo_gdal_data");
  EXPECT_STREQ(CPLGetConfigOption("GDAL_DATA", ""), "/tmp/mavo_gdal_data");
  char** still = OSRGetPROJSearchPaths();
  ASSERT_EQ(CSLCount(before), CSLCount(still));
  for (int i = 0; i < CSLCount(before); ++i) EXPECT_STREQ(before[i], still[i]);

  set_proj_data("/tmp/mavo_proj", nullptr);
  char** now = OSRGetPROJSearchPaths();
  // The given directory replaces the whole search list instead of being added to it.
  ASSERT_EQ(CSLCount(now), 1);
  EXPECT_STREQ(now[0], "/tmp/mavo_proj");

  // Put the process back as it was for the other tests.
  OSRSetPROJSearchPaths(before);
  // A null value unsets the option. An empty saved text stands for an option that was not set, so
  // it is not written back as an empty one.
  CPLSetConfigOption("GDAL_DATA", gdal_data_before.empty() ? nullptr : gdal_data_before.c_str());
  CSLDestroy(before);
  CSLDestroy(unchanged);
  CSLDestroy(still);
  CSLDestroy(now);
}

}  // namespace
}  // namespace mavo
