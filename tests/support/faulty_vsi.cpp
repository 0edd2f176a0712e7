/*
 * Serves in-memory files to GDAL through plug-in callbacks and makes chosen seeks or reads fail.
 * faulty_put installs the callbacks once and stores each file in a shared map; fs_open looks it up
 * and gives the caller a Handle with its own position. The map is guarded by a mutex, while file
 * contents are const and read without one.
 */
#include "support/faulty_vsi.hpp"

#include <cpl_vsi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/test_files.hpp"

namespace mavo_test {
namespace {

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<const FaultyFile>> g_files;

// Shares ownership of the file, so replacing a name in the map leaves handles that are already
// open on the old contents.
struct Handle {
  std::shared_ptr<const FaultyFile> file;
  uint64_t pos = 0;
  bool eof = false;
};

// GDAL hands the plug-in names with or without the prefix.
std::shared_ptr<const FaultyFile> find(const char* name) {
  std::string path(name);
  if (path.rfind(k_faulty_prefix, 0) != 0) path = k_faulty_prefix + path;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_files.find(path);
  return it == g_files.end() ? nullptr : it->second;
}

int fs_stat(void*, const char* name, VSIStatBufL* st, int) {
  auto file = find(name);
  if (!file) return -1;
  std::memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(file->data.size());
  st->st_mode = S_IFREG;
  return 0;
}

void* fs_open(void*, const char* name, const char* access) {
  if (std::strchr(access, 'w') != nullptr || std::strchr(access, '+') != nullptr) return nullptr;
  auto file = find(name);
  if (!file) {
    errno = ENOENT;
    return nullptr;
  }
  return new Handle{file};
}

vsi_l_offset fs_tell(void* f) { return static_cast<Handle*>(f)->pos; }

int fs_seek(void* f, vsi_l_offset offset, int whence) {
  auto* h = static_cast<Handle*>(f);
  if (h->file->fail_seek) return -1;
  if (whence == SEEK_SET) h->pos = offset;
  if (whence == SEEK_CUR) h->pos += offset;
  if (whence == SEEK_END) h->pos = h->file->data.size() + offset;
  h->eof = false;
  return 0;
}

size_t fs_read(void* f, void* dst, size_t size, size_t count) {
  auto* h = static_cast<Handle*>(f);
  const auto& data = h->file->data;
  // Only the starting position counts: with fail_reads_at at 100, a 20-byte read from 90 still
  // succeeds. The end-of-file flag is left unchanged.
  if (h->pos == h->file->fail_reads_at) return 0;
  const uint64_t want = uint64_t{size} * count;
  const uint64_t have = h->pos < data.size() ? data.size() - h->pos : 0;
  const uint64_t n = std::min(want, have);
  if (n > 0) std::memcpy(dst, data.data() + h->pos, n);
  h->pos += n;
  if (n < want) h->eof = true;
  // Counts whole items, while the position moves by bytes. With 10 bytes left, 3 items of 4 bytes
  // copy 10 bytes, return 2 and set eof.
  return size == 0 ? 0 : static_cast<size_t>(n / size);
}

int fs_eof(void* f) { return static_cast<Handle*>(f)->eof ? 1 : 0; }

int fs_close(void* f) {
  delete static_cast<Handle*>(f);
  return 0;
}

void install() {
  VSIFilesystemPluginCallbacksStruct* cb = VSIAllocFilesystemPluginCallbacksStruct();
  cb->stat = fs_stat;
  cb->open = fs_open;
  cb->tell = fs_tell;
  cb->seek = fs_seek;
  cb->read = fs_read;
  cb->eof = fs_eof;
  cb->close = fs_close;
  VSIInstallPluginHandler(k_faulty_prefix, cb);
  VSIFreeFilesystemPluginCallbacksStruct(cb);
}

}  // namespace

std::string faulty_put(const std::string& name, FaultyFile file) {
  // Runs install() on the first call only; later calls just add to the map.
  static const bool installed = (install(), true);
  (void)installed;
  const std::string path = std::string(k_faulty_prefix) + name;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files[path] = std::make_shared<const FaultyFile>(std::move(file));
  return path;
}

std::string faulty_copy(const std::string& name, const std::string& source) {
  FaultyFile file;
  file.data = read_bytes(source);
  return faulty_put(name, std::move(file));
}

}  // namespace mavo_test
