// GeoTIFF GeoKey payloads for a CRS text, and the PROJ / GDAL data paths.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mavo {

// Raw little-endian value bytes of tags 34735, 34736 and 34737.
struct GeoKeys {
  std::vector<uint8_t> key_directory;  // never empty in a built record
  std::vector<uint8_t> double_params;
  std::vector<uint8_t> ascii_params;
};

// Lets GDAL's GTiff driver write a one-pixel probe to /vsimem and copies the
// three GeoKey tags out of it. The probe is removed on every path.
MAVO_API Result<GeoKeys> build_geokeys(std::string_view srs, bool pixel_is_point) noexcept;

// Copies the GeoKey tags out of the bytes of a classic little-endian TIFF.
// Lets std::bad_alloc through.
Result<GeoKeys> parse_probe(std::span<const uint8_t> bytes);

// Each setting changes only when its argument is non-null and non-empty.
MAVO_API void set_proj_data(const char* proj_dir, const char* gdal_data) noexcept;

}  // namespace mavo
