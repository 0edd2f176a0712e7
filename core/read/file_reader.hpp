// Reads byte ranges of one open GDAL virtual file, safely from many threads.
#pragma once

#include <cpl_vsi_virtual.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mavo {

class FileReader {
 public:
  // Does not take ownership; the handle must outlive the reader.
  explicit FileReader(VSIVirtualHandle* handle) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads size bytes at offset into dst and returns the count that arrived,
  // never more than size; a count below size means failure. Positional when
  // the handle supports it, otherwise seek-and-read under the reader's mutex.
  size_t read(uint64_t offset, size_t size, void* dst) noexcept;

  VSIVirtualHandle* handle;
  bool has_pread;
  std::mutex mutex;
};

}  // namespace mavo
