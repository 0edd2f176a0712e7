// Window and stack reads of a mutated container file, with the blob that
// the indexer gives for it. A read that succeeds must hold what the plain
// layout reads; every chosen image of a stack what a window read gives.
#include <cpl_error.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/format/header_blob.hpp"
#include "core/format/indexer.hpp"
#include "core/read/layout.hpp"
#include "core/read/stack_read.hpp"
#include "core/read/window_read.hpp"
#include "support/fuzz_input.hpp"
#include "support/read_oracle.hpp"

namespace {

// Reads a window or a stack from a fuzzed file, using the blob that the indexer builds from that
// same file. Inputs that the indexer, the parser or the layout compiler refuses are dropped. A
// failed read must leave a listed status and a text. A successful one is repeated as a plain
// single-image window read, and that result, copied once per chosen image, must match sample by
// sample.
constexpr int k_status_codes[] = {2, 4, 5, 6, 7};

// Run after each read and before the next, so that the status taken belongs to the result passed
// in.
void expect_status(bool ok) {
  const int status = mavo::take_read_status();
  if (ok) {
    if (status != 0) mavo_fuzz::fail("success without status 0");
    return;
  }
  for (int code : k_status_codes) {
    if (status == code) return;
  }
  mavo_fuzz::fail("failure with an unknown read status");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Tile messages are expected; printing them only slows the run.
  CPLSetErrorHandler(CPLQuietErrorHandler);
  return 0;
}

namespace {

void run_one(const uint8_t* data, size_t size) {
  mavo_fuzz::Input in(data, size);
  const mavo_fuzz::ReadRecord r = mavo_fuzz::ReadRecord::take(in);
  const mavo_fuzz::MemFile file("window_read_fuzz.tif", in.rest());
  auto blob = mavo::build_blob_from_file(file.path());
  if (!blob) return;
  auto parsed = mavo::parse_blob(*blob);
  if (!parsed) return;
  const mavo::Header& h = *parsed;

  const std::vector<int> bands(r.bands, r.bands + r.n_bands);
  const bool stack = (r.flags & 1) != 0;
  // Image numbers count from 1 and stay within the two paths given below. Flags of 7 mean a stack
  // with selection 3, that is images 2, 1, 2 and n = 3; repeats and reversed order are intended.
  static const std::vector<int> k_selections[] = {{1}, {2}, {1, 2}, {2, 1, 2}};
  const std::vector<int>& n_index = k_selections[(r.flags >> 1) & 3];
  const int64_t n = stack ? int64_t(n_index.size()) : 1;
  // An empty band list counts as one band here, so that the layouts compile and the read itself
  // has to refuse it.
  const int64_t b = bands.empty() ? 1 : int64_t(bands.size());
  const uint64_t bytes = h.bytes_per_sample * uint64_t(n * b) * r.y_size * r.x_size;
  if (bytes > mavo_fuzz::k_max_read_bytes) return;
  const char* pattern = mavo_fuzz::k_patterns[r.pattern % mavo_fuzz::k_pattern_count];
  auto layout = mavo::compile_layout(pattern, n, b, r.y_size, r.x_size);
  auto plain = mavo::compile_layout("n b y x", n, b, r.y_size, r.x_size);
  // A refusal is ordinary here: a pattern such as "b y x" has no place for the several images of a
  // stack.
  if (!layout || !plain) return;
  const int threads = (r.threads & 1) ? 2 : 1;

  std::vector<uint8_t> got(bytes);
  mavo::Status ok;
  if (stack) {
    // Both stack entries are the same file and header, which lets a single window read serve as
    // the reference for any selection.
    const char* paths[] = {file.path(), file.path()};
    const mavo::Header* headers[] = {&h, &h};
    ok = mavo::read_stack(paths, headers, n_index, bands, r.y_off, r.y_size, r.x_off, r.x_size,
                          *layout, got.data(), threads);
  } else {
    ok = mavo::read_window(file.path(), h, bands, r.y_off, r.y_size, r.x_off, r.x_size, *layout,
                           got.data(), threads);
  }
  expect_status(ok.has_value());
  if (!ok) {
    if (ok.error().empty()) mavo_fuzz::fail("failure without text");
    // The exact text matters: it shows that the empty list was the reason, not some later fault in
    // the file.
    if (bands.empty() && ok.error() != "no bands selected") mavo_fuzz::fail("empty band list");
    return;
  }
  if (bands.empty()) mavo_fuzz::fail("read of no bands succeeded");

  // One plain window read: each chosen image of a stack is the same file.
  auto one = mavo::compile_layout("n b y x", 1, b, r.y_size, r.x_size);
  // bytes covers all n images, so the division gives the size of one.
  std::vector<uint8_t> window(bytes / uint64_t(n));
  const mavo::Status again = mavo::read_window(file.path(), h, bands, r.y_off, r.y_size, r.x_off,
                                               r.x_size, *one, window.data(), 1);
  expect_status(again.has_value());
  if (!again) mavo_fuzz::fail("plain read fails where a read succeeded");
  std::vector<uint8_t> expected;
  // n is the outermost axis of the plain layout, so appending whole windows builds the expected
  // stack.
  for (int64_t i = 0; i < n; ++i) expected.insert(expected.end(), window.begin(), window.end());
  mavo_fuzz::expect_same_samples(got, *layout, expected, n, b, r.y_size, r.x_size,
                                 size_t(h.bytes_per_sample));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_one(data, size);
  // Called last, since the refusals it looks for are counted during the run.
  mavo_fuzz::keep_dependency_refusals(data, size);
  return 0;
}
