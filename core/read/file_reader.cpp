#include "core/read/file_reader.hpp"

#include <cpl_vsi.h>

#include <cstdio>

namespace mavo {

FileReader::FileReader(VSIVirtualHandle* h) noexcept : handle(h), has_pread(h->HasPRead()) {}

size_t FileReader::read(uint64_t offset, size_t size, void* dst) noexcept {
  if (has_pread) {
    // GDAL passes pread's -1 through as a size_t, and pread may stop short
    // (Linux moves at most about 2 GiB per call): continue until the range
    // is read or nothing more comes, and count only bytes that arrived.
    auto* out = static_cast<uint8_t*>(dst);
    size_t got = 0;
    while (got < size) {
      const size_t n = handle->PRead(out + got, size - got, offset + got);
      if (n == 0 || n > size - got) break;
      got += n;
    }
    return got;
  }
  // The C calls keep one spelling across GDAL versions.
  VSILFILE* fp = reinterpret_cast<VSILFILE*>(handle);
  std::lock_guard<std::mutex> lock(mutex);
  if (VSIFSeekL(fp, offset, SEEK_SET) != 0) return 0;
  const size_t n = VSIFReadL(dst, 1, size, fp);
  return n > size ? 0 : n;
}

}  // namespace mavo
