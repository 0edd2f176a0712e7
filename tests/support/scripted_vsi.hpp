// An in-memory GDAL virtual file system under "/vsiscripted/" for tests that
// need to see or steer file access: it logs every read, its writes and
// closes can be made to fail, and each file's seeks and reads can be made to
// fail. Its handles have no positional reads, so readers take their
// seek-and-read path. Reads are safe from many threads. GDAL 3.6 does not
// route VSIUnlink to such a handler, so files written here cannot be removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mavo_test {

inline constexpr const char* k_scripted_prefix = "/vsiscripted/";

struct FileFaults {
  bool fail_seek = false;               // every seek fails
  uint64_t fail_reads_at = UINT64_MAX;  // a read starting here returns nothing
};

struct ScriptedFs {
  // Keyed by the full path ("/vsiscripted/name").
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<std::string, FileFaults> faults;
  // Bytes a write handle accepts in total; past them writes come up short.
  uint64_t write_budget = UINT64_MAX;
  bool fail_close = false;
  // (offset, size) of every read call, in call order.
  std::vector<std::pair<uint64_t, uint64_t>> reads;
};

// The file system's state, reset to empty; installs the handler on first use.
// Not to be changed while files are read.
ScriptedFs& scripted_fs();

// Adds or replaces one file, keeping the others; returns its full path.
// Not to be called while files are read.
std::string scripted_put(const std::string& name, std::vector<uint8_t> data,
                         FileFaults faults = {});

// Copies an existing (for example /vsimem/) file into the file system.
std::string scripted_copy(const std::string& name, const std::string& source);

}  // namespace mavo_test
