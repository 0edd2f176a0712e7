/*
 * Gets the GeoTIFF key tags for a CRS by having GDAL write a tiny file in memory and reading its
 * directory back. build parses the CRS text, creates the probe, closes it so that its bytes exist,
 * and hands them to parse_probe. parse_probe copies the values out, so the result no longer
 * depends on the probe, which is removed when build returns. build_geokeys turns exceptions into
 * error results.
 */
#include "core/write/geokeys.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <atomic>
#include <exception>
#include <string>

#include "core/format/little_endian.hpp"

namespace mavo {
namespace {

constexpr uint16_t k_tag_key_directory = 34735;
constexpr uint16_t k_tag_double_params = 34736;
constexpr uint16_t k_tag_ascii_params = 34737;

// An unlisted type gives 0, which makes the payload empty in parse_probe. For the key directory
// that ends in the error for a missing directory.
uint64_t probe_element_size(uint16_t type) {
  switch (type) {
    case 2:
      return 1;  // ASCII
    case 3:
      return 2;  // SHORT
    case 12:
      return 8;  // DOUBLE
    default:
      return 0;
  }
}

// Closes the probe dataset (which writes it out) and then removes it, on
// every exit once the probe name has been handed to Create.
class Probe {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  ~Probe() {
    close();
    VSIUnlink(name_.c_str());
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  const char* name() const { return name_.c_str(); }
  void set(GDALDataset* ds) { ds_ = ds; }
  GDALDataset* dataset() const { return ds_; }
  void close() {
    if (ds_ != nullptr) GDALClose(GDALDataset::ToHandle(ds_));
    // Cleared so that the destructor, which calls close again, does not close the dataset twice.
    ds_ = nullptr;
  }

 private:
  std::string name_;
  GDALDataset* ds_ = nullptr;
};

Result<GeoKeys> build(std::string_view srs, bool pixel_is_point) {
  OGRSpatialReference crs;
  // A string_view need not end in a null character, but the GDAL call below needs a C string.
  const std::string text(srs);
  // The CRS text comes from the caller: never let it name a file or a URL to
  // load.
  if (crs.SetFromUserInput(text.c_str(),
                           OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
      OGRERR_NONE) {
    return std::unexpected("unrecognised CRS: " + text);
  }
  GDALAllRegister();
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (gtiff == nullptr) return std::unexpected(std::string("GTiff driver unavailable"));

  static std::atomic<uint64_t> seq{0};
  // Each call takes its own number, so concurrent calls do not share a probe file. Relaxed order
  // is enough because only uniqueness matters.
  const uint64_t number = seq.fetch_add(1, std::memory_order_relaxed);
  Probe probe("/vsimem/mavo_geokeys_" + std::to_string(number) + ".tif");

  // parse_probe accepts just classic little-endian TIFF, so both options must stay in step with
  // its header check.
  char** options = CSLSetNameValue(nullptr, "BIGTIFF", "NO");
  options = CSLSetNameValue(options, "ENDIANNESS", "LITTLE");
  probe.set(gtiff->Create(probe.name(), 1, 1, 1, GDT_Byte, options));
  // Freed before the null check, so the list is released whether or not Create succeeded.
  CSLDestroy(options);
  if (probe.dataset() == nullptr) return std::unexpected(std::string("could not create CRS probe"));

  GDALDataset* ds = probe.dataset();
  ds->SetSpatialRef(&crs);
  double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  GDALSetGeoTransform(GDALDataset::ToHandle(ds), geotransform);
  ds->SetMetadataItem("AREA_OR_POINT", pixel_is_point ? "Point" : "Area", "");
  // The file is complete only after closing, so this must come before the buffer is fetched. ds
  // dangles from here on.
  probe.close();

  vsi_l_offset length = 0;
  // FALSE leaves the buffer owned by the in-memory file. It stays valid until probe is destroyed,
  // after the return value has been built.
  const GByte* bytes = VSIGetMemFileBuffer(probe.name(), &length, FALSE);
  if (bytes == nullptr) return std::unexpected(std::string("CRS probe produced no bytes"));
  return parse_probe({bytes, static_cast<size_t>(length)});
}

}  // namespace

Result<GeoKeys> parse_probe(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const uint64_t size = bytes.size();
  if (size < 8 || p[0] != 0x49 || p[1] != 0x49 || load_u16(p + 2) != 42) {
    return std::unexpected(std::string("probe is not classic little-endian TIFF"));
  }
  // Offsets are widened to 64 bits, so the sums in the range checks cannot wrap.
  const uint64_t ifd = load_u32(p + 4);
  if (ifd + 2 > size) return std::unexpected(std::string("probe IFD out of range"));
  const uint16_t count = load_u16(p + ifd);

  GeoKeys keys;
  for (uint64_t j = 0; j < count; ++j) {
    // Skips the 2-byte entry count, then 12 bytes per entry: with the directory at 8, entry 2
    // starts at 8 + 2 + 24 = 34.
    const uint64_t at = ifd + 2 + 12 * j;
    if (at + 12 > size) return std::unexpected(std::string("probe entry out of range"));
    const uint16_t tag = load_u16(p + at);
    std::vector<uint8_t>* field = nullptr;
    switch (tag) {
      case k_tag_key_directory:
        field = &keys.key_directory;
        break;
      case k_tag_double_params:
        field = &keys.double_params;
        break;
      case k_tag_ascii_params:
        field = &keys.ascii_params;
        break;
      default:
        continue;
    }
    const uint64_t payload_size = probe_element_size(load_u16(p + at + 2)) * load_u32(p + at + 4);
    // Classic TIFF keeps values of up to 4 bytes in the entry itself. Two SHORTs sit at the
    // entry's byte 8, while four take 8 bytes and are reached through the offset stored there.
    const uint64_t payload_at = payload_size <= 4 ? at + 8 : load_u32(p + at + 8);
    if (payload_at + payload_size > size) {
      return std::unexpected(std::string("probe tag payload out of range"));
    }
    field->assign(p + payload_at, p + payload_at + payload_size);
  }
  // The other two tags may be missing and then stay empty; the directory is required.
  if (keys.key_directory.empty()) {
    return std::unexpected(std::string("probe carried no GeoKeyDirectory"));
  }
  return keys;
}

Result<GeoKeys> build_geokeys(std::string_view srs, bool pixel_is_point) noexcept {
  try {
    return build(srs, pixel_is_point);
  } catch (const std::exception& e) {
    // Making the error text can itself run out of memory, and then an empty text is returned.
    try {
      return std::unexpected("build_geokeys: " + std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string());
    }
  } catch (...) {
    return std::unexpected(std::string("build_geokeys: unknown exception"));
  }
}

void set_proj_data(const char* proj_dir, const char* gdal_data) noexcept {
  if (proj_dir != nullptr && proj_dir[0] != '\0') {
    // PROJ's search path list must end with a null pointer.
    const char* const paths[] = {proj_dir, nullptr};
    OSRSetPROJSearchPaths(paths);
  }
  if (gdal_data != nullptr && gdal_data[0] != '\0') CPLSetConfigOption("GDAL_DATA", gdal_data);
}

}  // namespace mavo
