// What the fuzz targets share: a reader over the input bytes, the records
// that lead their inputs (also written by make_corpora for the seeds), and
// files on /vsimem.
#pragma once

#include <cpl_vsi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// fuzz/support/dependency_alloc.c: how many requests of OpenZL, zstd or
// LZ4 above the malloc limit were refused since the last call.
extern "C" size_t mavo_fuzz_take_dependency_refusals(void);

namespace mavo_fuzz {

// Keeps an input whose run made a dependency ask for more than the limit
// (refused, as a normal allocator would) in $MAVO_FUZZ_DEPENDENCY_DIR, for
// the list of inputs the library cannot avoid.
inline void keep_dependency_refusals(const uint8_t* data, size_t size) {
  if (mavo_fuzz_take_dependency_refusals() == 0) return;
  const char* dir = std::getenv("MAVO_FUZZ_DEPENDENCY_DIR");
  if (dir == nullptr) return;
  uint64_t h = 1469598103934665603ull;  // FNV-1a names the input
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(h));
  if (FILE* f = std::fopen((std::string(dir) + name).c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

// Takes little-endian fields off the front; a field past the end reads 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      if (pos_ < size_) v |= uint64_t{data_[pos_]} << (8 * i);
      ++pos_;
    }
    return static_cast<T>(v);
  }
  // Up to n bytes; fewer at the end.
  std::span<const uint8_t> bytes(size_t n) {
    const size_t at = pos_ < size_ ? pos_ : size_;
    const size_t got = n < size_ - at ? n : size_ - at;
    pos_ = at + got;
    return {data_ + at, got};
  }
  std::span<const uint8_t> rest() { return bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

template <class T>
void put(std::vector<uint8_t>& out, T value) {
  const auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A memory file over borrowed bytes, removed when it goes out of scope.
class MemFile {
 public:
  MemFile(const char* name, std::span<const uint8_t> bytes)
      : path_(std::string("/vsimem/") + name) {
    VSIFCloseL(
        VSIFileFromMemBuffer(path_.c_str(), const_cast<GByte*>(bytes.data()), bytes.size(), FALSE));
  }
  ~MemFile() { VSIUnlink(path_.c_str()); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// A broken oracle is a finding like a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "oracle mismatch: %s\n", what);
  std::abort();
}

// The window and band selection that leads the read targets' inputs.
struct ReadRecord {
  static constexpr size_t k_size = 16;
  uint16_t y_off = 0;
  uint16_t y_size = 1;
  uint16_t x_off = 0;
  uint16_t x_size = 1;
  uint8_t n_bands = 1;  // 0 to 4 entries of bands
  uint8_t bands[4] = {1, 1, 1, 1};
  uint8_t pattern = 0;  // index into k_patterns
  uint8_t threads = 1;
  uint8_t flags = 0;  // bit 0: stack read; bits 1-2: image selection

  static ReadRecord take(Input& in) {
    ReadRecord r;
    r.y_off = in.take<uint16_t>();
    r.y_size = in.take<uint16_t>();
    r.x_off = in.take<uint16_t>();
    r.x_size = in.take<uint16_t>();
    r.n_bands = in.take<uint8_t>() % 5;
    for (uint8_t& b : r.bands) b = in.take<uint8_t>();
    r.pattern = in.take<uint8_t>();
    r.threads = in.take<uint8_t>();
    r.flags = in.take<uint8_t>();
    return r;
  }
  void put_to(std::vector<uint8_t>& out) const {
    put(out, y_off);
    put(out, y_size);
    put(out, x_off);
    put(out, x_size);
    put(out, n_bands);
    for (uint8_t b : bands) put(out, b);
    put(out, pattern);
    put(out, threads);
    put(out, flags);
  }
};

// Layout patterns the read targets choose from; the first is the plain one.
inline constexpr const char* k_patterns[] = {
    "n b y x", "y x b",     "b (y x)", "(n b y x)", "n y x b", "b x y",
    "x y b n", "(b y) x n", "y b x",   "n (y x) b", "b y x",   "(y x b) n",
};
inline constexpr size_t k_pattern_count = sizeof(k_patterns) / sizeof(k_patterns[0]);

// A blob with a 16-bit length in front, as the targets that take blob and
// file together expect it.
inline void put_blob(std::vector<uint8_t>& out, std::span<const uint8_t> blob) {
  put(out, static_cast<uint16_t>(blob.size()));
  put_bytes(out, blob);
}

// The C read arguments that follow the blob in read_args_fuzz.
struct ArgsRecord {
  static constexpr size_t k_size = 24;
  int32_t y_off = 0;
  int32_t y_size = 1;
  int32_t x_off = 0;
  int32_t x_size = 1;
  uint8_t n_bands = 0;  // 0: all bands (null list)
  int8_t bands[4] = {1, 1, 1, 1};
  uint8_t threads = 1;
  // bit 0: pattern null; bit 1: stack of two; bit 2: band list and count
  // disagree; bit 3: image list 2, 1
  uint8_t flags = 0;
  int8_t dst_slack = 0;  // dst_size = read size + slack

  static ArgsRecord take(Input& in) {
    ArgsRecord r;
    r.y_off = in.take<int32_t>();
    r.y_size = in.take<int32_t>();
    r.x_off = in.take<int32_t>();
    r.x_size = in.take<int32_t>();
    r.n_bands = in.take<uint8_t>() % 5;
    for (int8_t& b : r.bands) b = in.take<int8_t>();
    r.threads = in.take<uint8_t>();
    r.flags = in.take<uint8_t>();
    r.dst_slack = in.take<int8_t>();
    return r;
  }
  void put_to(std::vector<uint8_t>& out) const {
    put(out, y_off);
    put(out, y_size);
    put(out, x_off);
    put(out, x_size);
    put(out, n_bands);
    for (int8_t b : bands) put(out, b);
    put(out, threads);
    put(out, flags);
    put(out, dst_slack);
  }
};

// The RasterIO request that follows the blob in driver_fuzz.
struct DriverRecord {
  static constexpr size_t k_size = 18;
  uint16_t x_off = 0;
  uint16_t y_off = 0;
  uint16_t x_size = 1;
  uint16_t y_size = 1;
  uint16_t buf_x = 1;  // 0: the window's size
  uint16_t buf_y = 1;
  uint8_t buf_type = 0;  // 0: the native type, else a GDALDataType
  uint8_t n_bands = 1;   // 1 or 2 entries of bands
  uint8_t bands[2] = {1, 1};
  uint8_t threads = 1;
  uint8_t flags = 0;  // bit 0: block read; bit 1: pixel-interleaved buffer

  static DriverRecord take(Input& in) {
    DriverRecord r;
    r.x_off = in.take<uint16_t>();
    r.y_off = in.take<uint16_t>();
    r.x_size = in.take<uint16_t>();
    r.y_size = in.take<uint16_t>();
    r.buf_x = in.take<uint16_t>();
    r.buf_y = in.take<uint16_t>();
    r.buf_type = in.take<uint8_t>();
    r.n_bands = in.take<uint8_t>() % 3;
    for (uint8_t& b : r.bands) b = in.take<uint8_t>();
    r.threads = in.take<uint8_t>();
    r.flags = in.take<uint8_t>();
    return r;
  }
  void put_to(std::vector<uint8_t>& out) const {
    put(out, x_off);
    put(out, y_off);
    put(out, x_size);
    put(out, y_size);
    put(out, buf_x);
    put(out, buf_y);
    put(out, buf_type);
    put(out, n_bands);
    for (uint8_t b : bands) put(out, b);
    put(out, threads);
    put(out, flags);
  }
};

// Reads bigger than this are skipped: the targets look for faults, not for
// the cost of large honest reads.
inline constexpr uint64_t k_max_read_bytes = uint64_t{16} << 20;

}  // namespace mavo_fuzz
