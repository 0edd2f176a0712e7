// Blob, file and read arguments fuzzed together through the C interface.
// Every call returns a known status with a text on failure, and a read that
// succeeds holds what the default layout reads.
#include <cpl_error.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/capi/mavo.h"
#include "support/fuzz_input.hpp"
#include "support/read_oracle.hpp"

namespace {

// Splits one input into a header blob, an argument record, a pattern and a file image, and sends
// them through the C interface. A blob that does not parse ends the run after its status is
// checked. Otherwise the arguments become a window or stack read, whose destination is sized from
// the computed read size plus a small slack. A successful read with a pattern is repeated in the
// default layout, and the two buffers are compared sample by sample through the compiled strides.
// A broken expectation aborts the process.
void expect_status(int status) {
  static constexpr int k_codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 99};
  for (int code : k_codes) {
    if (status == code) {
      if (status != 0 && mavo_last_error() == nullptr) mavo_fuzz::fail("failure without text");
      return;
    }
  }
  mavo_fuzz::fail("unknown status");
}

// The read size as mavo_read forms it; 0 when it overflows.
uint64_t read_size(uint64_t bps, uint64_t images, uint64_t bands, int y_size, int x_size) {
  uint64_t v = bps;
  // A negative extent is sign-extended, so -1 becomes 2^64-1. The product then overflows to 0, is
  // zeroed by a zero extent or stays far above the read cap, and in no case leads to an
  // allocation.
  for (uint64_t f : {images, bands, uint64_t(int64_t(y_size)), uint64_t(int64_t(x_size))}) {
    if (__builtin_mul_overflow(v, f, &v)) return 0;
  }
  return v;
}

// Stands in for a destination too big to allocate: the read must refuse it.
uint8_t g_small_dst[4096];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Tile messages are expected; printing them only slows the run.
  CPLSetErrorHandler(CPLQuietErrorHandler);
  return 0;
}

namespace {

void run_one(const uint8_t* data, size_t size) {
  mavo_fuzz::Input in(data, size);
  // The order of the takes is the input format: 16-bit blob length, blob, record, 8-bit pattern
  // length, pattern, and the file as the remainder. Changing it makes existing seeds mean
  // something else.
  const auto blob = in.bytes(in.take<uint16_t>());
  const mavo_fuzz::ArgsRecord a = mavo_fuzz::ArgsRecord::take(in);
  const auto pattern_bytes = in.bytes(in.take<uint8_t>());
  const std::string pattern(pattern_bytes.begin(), pattern_bytes.end());
  const mavo_fuzz::MemFile file("read_args_fuzz.tif", in.rest());

  mavo_spec* spec = nullptr;
  const int parsed = mavo_spec_parse(blob.data(), blob.size(), &spec);
  expect_status(parsed);
  if (parsed != MAVO_OK) return;
  mavo_header_info info{};
  if (mavo_spec_header(spec, &info) != MAVO_OK) mavo_fuzz::fail("no summary");
  // Samples under 8 bits count as one whole byte, since the division would give 0; 16 bits give 2.
  const uint64_t bps = info.bits_per_sample < 8 ? 1 : info.bits_per_sample / 8;

  const bool stack = (a.flags & 2) != 0;
  const bool mismatch = (a.flags & 4) != 0;
  std::vector<int> band_list(a.bands, a.bands + a.n_bands);
  const int* bands = band_list.empty() ? nullptr : band_list.data();
  size_t n_bands = band_list.size();
  // Makes pointer and count contradict each other: a list of three goes in with count 0, an empty
  // one as null with count 1. The size below still follows the real list.
  if (mismatch) n_bands = n_bands == 0 ? 1 : 0;
  const uint64_t nb = band_list.empty() ? info.band_count : band_list.size();
  static const int k_two_one[] = {2, 1};
  const int* n_index = (a.flags & 8) ? k_two_one : nullptr;
  const size_t n_n = n_index ? 2 : 0;
  const uint64_t images = stack ? 2 : 1;
  const char* pat = (a.flags & 1) ? nullptr : pattern.c_str();
  const int threads = a.threads % 3;

  const uint64_t need = read_size(bps, images, nb, a.y_size, a.x_size);
  const int64_t want = int64_t(need) + a.dst_slack;
  std::vector<uint8_t> dst;
  uint8_t* dst_ptr = g_small_dst;
  size_t dst_size = sizeof(g_small_dst);
  // Other cases keep the 4096-byte buffer. With need 10 and slack -20 nothing is allocated, yet
  // that buffer can hold the read, so the check after the call compares need with dst_size instead
  // of refusing every success.
  if (need != 0 && need <= mavo_fuzz::k_max_read_bytes && want > 0) {
    dst.resize(size_t(want));
    dst_ptr = dst.data();
    dst_size = dst.size();
  }

  const char* paths[] = {file.path(), file.path()};
  const mavo_spec* specs[] = {spec, spec};
  const int status =
      stack ? mavo_read_stack(paths, specs, 2, n_index, n_n, bands, n_bands, a.y_off, a.y_size,
                              a.x_off, a.x_size, pat, threads, dst_ptr, dst_size)
            : mavo_read(file.path(), spec, bands, n_bands, a.y_off, a.y_size, a.x_off, a.x_size,
                        pat, threads, dst_ptr, dst_size);
  expect_status(status);
  if (status == MAVO_OK) {
    if (dst_ptr == g_small_dst && (need == 0 || need > dst_size)) {
      mavo_fuzz::fail("a read into a too small buffer succeeded");
    }
    if (pat != nullptr && !dst.empty() && need != 0) {
      // The same read in the default layout, "n b y x" for a stack.
      std::vector<uint8_t> plain(dst.size());
      // One thread and a null pattern, but the same window, bands and destination size as the
      // first call.
      const int again =
          stack ? mavo_read_stack(paths, specs, 2, n_index, n_n, bands, n_bands, a.y_off, a.y_size,
                                  a.x_off, a.x_size, nullptr, 1, plain.data(), plain.size())
                : mavo_read(file.path(), spec, bands, n_bands, a.y_off, a.y_size, a.x_off, a.x_size,
                            nullptr, 1, plain.data(), plain.size());
      if (again != MAVO_OK) mavo_fuzz::fail("default layout fails where a pattern succeeded");
      mavo_layout c{};
      if (mavo_compile_layout(pat, int64_t(images), int64_t(nb), a.y_size, a.x_size, &c) !=
          MAVO_OK) {
        mavo_fuzz::fail("pattern of a successful read does not compile");
      }
      mavo::LayoutPlan layout;
      for (int i = 0; i < 4; ++i) layout.strides[i] = c.strides[i];
      mavo_fuzz::expect_same_samples(dst, layout, plain, int64_t(images), int64_t(nb), a.y_size,
                                     a.x_size, size_t(bps));
    }
  }
  // The only release needed: past the parse check the function has no other return, and fail
  // aborts.
  mavo_spec_destroy(spec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_one(data, size);
  // Has to follow the run, which fills the refusal counter; reading it also resets it for the next
  // input.
  mavo_fuzz::keep_dependency_refusals(data, size);
  return 0;
}
