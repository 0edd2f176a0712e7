// A read-only GDAL virtual file system under "/vsifaulty/" whose handles
// have no positional reads (so readers take their seek-and-read path) and
// whose seeks and reads can be made to fail. Safe for concurrent reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mavo_test {

inline constexpr const char* k_faulty_prefix = "/vsifaulty/";

struct FaultyFile {
  std::vector<uint8_t> data;
  bool fail_seek = false;               // every seek fails
  uint64_t fail_reads_at = UINT64_MAX;  // a read starting here returns nothing
};

// Adds or replaces a file; returns its full path. Installs the handler on
// first use. Not to be called while the file is being read.
std::string faulty_put(const std::string& name, FaultyFile file);

// Copies an existing (for example /vsimem/) file into the faulty system.
std::string faulty_copy(const std::string& name, const std::string& source);

}  // namespace mavo_test
