#include "core/read/file_reader.hpp"

#include <cpl_vsi.h>

#include <cstdio>

namespace mavo {

FileReader::FileReader(VSIVirtualHandle* h) noexcept : handle(h), has_pread(h->HasPRead()) {}

size_t FileReader::read(uint64_t offset, size_t size, void* dst) noexcept {
  if (has_pread) return handle->PRead(dst, size, offset);
  // The C calls keep one spelling across GDAL versions.
  VSILFILE* fp = reinterpret_cast<VSILFILE*>(handle);
  std::lock_guard<std::mutex> lock(mutex);
  if (VSIFSeekL(fp, offset, SEEK_SET) != 0) return 0;
  return VSIFReadL(dst, 1, size, fp);
}

}  // namespace mavo
