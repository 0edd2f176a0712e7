/*
 * Serves files held in memory to GDAL through plugin callbacks and makes chosen operations fail on
 * request. The global g_fs holds the contents, the faults and the read log. A test resets it, adds
 * files and opens the returned paths through VSI, which ends up in the fs_ callbacks. A handle
 * carries only a path and its own counters, and looks the bytes up again on each seek, read and
 * write, under g_mutex.
 */
#include "support/scripted_vsi.hpp"

#include <cpl_vsi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "support/test_files.hpp"

namespace mavo_test {
namespace {

ScriptedFs g_fs;
// Guards g_fs against concurrent reads through several handles.
std::mutex g_mutex;

struct Handle {
  std::string path;
  uint64_t pos = 0;
  uint64_t written = 0;
  bool eof = false;
};

// Accepts a name with or without the prefix, so "a.tif" and "/vsiscripted/a.tif" reach the same
// map key.
std::string full_path(const char* name) {
  std::string s(name);
  if (s.rfind(k_scripted_prefix, 0) == 0) return s;
  return std::string(k_scripted_prefix) + s;
}

FileFaults faults_of(const std::string& path) {
  auto it = g_fs.faults.find(path);
  return it == g_fs.faults.end() ? FileFaults{} : it->second;
}

int fs_stat(void*, const char* name, VSIStatBufL* st, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_fs.files.find(full_path(name));
  if (it == g_fs.files.end()) return -1;
  std::memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(it->second.size());
  st->st_mode = S_IFREG;
  return 0;
}

void* fs_open(void*, const char* name, const char* access) {
  const std::string path = full_path(name);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (std::strchr(access, 'w') != nullptr) {
    g_fs.files[path].clear();
  } else if (g_fs.files.count(path) == 0) {
    errno = ENOENT;
    return nullptr;
  }
  return new Handle{path};
}

vsi_l_offset fs_tell(void* f) { return static_cast<Handle*>(f)->pos; }

int fs_seek(void* f, vsi_l_offset offset, int whence) {
  auto* h = static_cast<Handle*>(f);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (faults_of(h->path).fail_seek) return -1;
  const uint64_t size = g_fs.files[h->path].size();
  if (whence == SEEK_SET) h->pos = offset;
  if (whence == SEEK_CUR) h->pos += offset;
  if (whence == SEEK_END) h->pos = size + offset;
  h->eof = false;
  return 0;
}

size_t fs_read(void* f, void* dst, size_t size, size_t count) {
  auto* h = static_cast<Handle*>(f);
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto& data = g_fs.files[h->path];
  const uint64_t want = uint64_t{size} * count;
  g_fs.reads.emplace_back(h->pos, want);
  // The call is already in the log here, and a failed read moves neither pos nor eof. Only a read
  // starting exactly at the offset fails; one that merely crosses it succeeds.
  if (h->pos == faults_of(h->path).fail_reads_at) return 0;
  const uint64_t have = h->pos < data.size() ? data.size() - h->pos : 0;
  const uint64_t n = std::min(want, have);
  if (n > 0) std::memcpy(dst, data.data() + h->pos, n);
  h->pos += n;
  if (n < want) h->eof = true;
  return size == 0 ? 0 : static_cast<size_t>(n / size);
}

int fs_eof(void* f) { return static_cast<Handle*>(f)->eof ? 1 : 0; }

size_t fs_write(void* f, const void* src, size_t size, size_t count) {
  auto* h = static_cast<Handle*>(f);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& data = g_fs.files[h->path];
  uint64_t n = uint64_t{size} * count;
  // The inner min keeps the subtraction from wrapping below zero. With a budget of 10 and 8 bytes
  // written, room is 2, so a write of five 1-byte items stores 2 and returns 2.
  const uint64_t room = g_fs.write_budget - std::min(g_fs.write_budget, h->written);
  n = std::min(n, room);
  if (data.size() < h->pos + n) data.resize(h->pos + n);
  if (n > 0) std::memcpy(data.data() + h->pos, src, n);
  h->pos += n;
  h->written += n;
  return size == 0 ? 0 : static_cast<size_t>(n / size);
}

int fs_close(void* f) {
  // The handle is freed even when a failure is reported, because the caller cannot close it again.
  delete static_cast<Handle*>(f);
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fs.fail_close ? -1 : 0;
}

void install() {
  VSIFilesystemPluginCallbacksStruct* cb = VSIAllocFilesystemPluginCallbacksStruct();
  cb->stat = fs_stat;
  cb->open = fs_open;
  cb->tell = fs_tell;
  cb->seek = fs_seek;
  cb->read = fs_read;
  cb->eof = fs_eof;
  cb->write = fs_write;
  cb->close = fs_close;
  VSIInstallPluginHandler(k_scripted_prefix, cb);
  VSIFreeFilesystemPluginCallbacksStruct(cb);
}

void ensure_installed() {
  // A static local is initialised once even if threads race here; the comma expression gives the
  // void call a value.
  static const bool installed = (install(), true);
  (void)installed;
}

}  // namespace

ScriptedFs& scripted_fs() {
  ensure_installed();
  g_fs = ScriptedFs{};
  return g_fs;
}

std::string scripted_put(const std::string& name, std::vector<uint8_t> data, FileFaults faults) {
  ensure_installed();
  const std::string path = std::string(k_scripted_prefix) + name;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fs.files[path] = std::move(data);
  g_fs.faults[path] = faults;
  return path;
}

std::string scripted_copy(const std::string& name, const std::string& source) {
  // read_bytes finishes before scripted_put takes g_mutex, so the source may itself be a scripted
  // file without a deadlock.
  return scripted_put(name, read_bytes(source));
}

}  // namespace mavo_test
