// An in-memory GDAL virtual file system under "/vsiscripted/" for tests that
// need to see or steer file access: it logs every read, and its writes and
// closes can be made to fail. GDAL 3.6 does not route VSIUnlink to such a
// handler, so files written here cannot be removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mavo_test {

inline constexpr const char* k_scripted_prefix = "/vsiscripted/";

struct ScriptedFs {
  // Keyed by the full path ("/vsiscripted/name").
  std::map<std::string, std::vector<uint8_t>> files;
  // Bytes a write handle accepts in total; past them writes come up short.
  uint64_t write_budget = UINT64_MAX;
  bool fail_close = false;
  // (offset, size) of every read call, in call order.
  std::vector<std::pair<uint64_t, uint64_t>> reads;
};

// The file system's state, reset to empty; installs the handler on first use.
// Not for concurrent use.
ScriptedFs& scripted_fs();

}  // namespace mavo_test
