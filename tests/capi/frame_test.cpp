// The C frame: last-error rules, handler install and removal, spec handles.
#include "core/capi/frame.hpp"

#include <cpl_error.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mavo.h"

namespace {

// The blob is 30 bytes with little-endian numbers: 100, 0, 0, 0 is the offset and 10, 0, 0, 0 the
// size. Tests rely on this length: a cut to 25 bytes ends inside the header, while a cut of one
// byte leaves the header whole but breaks the tile entry.
std::vector<uint8_t> valid_blob() {
  // 16 x 16 uint8, one tile, one band, frame of 10 bytes at offset 100.
  std::vector<uint8_t> b = {'d', 'r', 'e', 'b', 1, 0, 16, 0,   0, 0, 16, 0,  0, 0, 16,
                            0,   16,  0,   1,   0, 8, 1,  100, 0, 0, 0,  10, 0, 0, 0};
  return b;
}

std::string last_error() {
  const char* e = mavo_last_error();
  return e ? e : "<null>";
}

TEST(CFrame, VersionsAndTable) {
  EXPECT_EQ(mavo_api_version(), 1);
  EXPECT_STREQ(mavo_version_string(), "0.12.0");
  EXPECT_EQ(mavo_openzl_format_version(), 24u);
  // The row pointer is optional; with null the call just returns the number of rows.
  EXPECT_EQ(mavo_dtype_table(nullptr), 28u);
  const mavo_dtype_info* rows = nullptr;
  EXPECT_EQ(mavo_dtype_table(&rows), 28u);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows[0].code, 1);
  EXPECT_STREQ(rows[0].name, "uint8");
}

TEST(CFrame, SpecParseFailuresLeaveOutUntouched) {
  auto blob = valid_blob();
  // An address that is only compared, never dereferenced. If a failing parse wrote anything to its
  // output, even null, the comparison would fail.
  mavo_spec* sentinel = reinterpret_cast<mavo_spec*>(0x1);
  struct Case {
    const void* blob;
    size_t len;
    int status;
    const char* text;
  };
  std::vector<uint8_t> bad_magic = blob;
  bad_magic[0] = 'x';
  const Case cases[] = {
      {nullptr, 30, 1, "mavo_spec_parse: null or empty argument"},
      {blob.data(), 0, 1, "mavo_spec_parse: null or empty argument"},
      {blob.data(), 25, 3, "blob shorter than header"},
      {bad_magic.data(), bad_magic.size(), 3, "bad magic"},
      {blob.data(), blob.size() - 1, 3, "blob size does not match tile count"},
  };
  for (const auto& c : cases) {
    mavo_spec* out = sentinel;
    EXPECT_EQ(mavo_spec_parse(c.blob, c.len, &out), c.status) << c.text;
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(mavo_spec_parse(blob.data(), blob.size(), nullptr), 1);
}

TEST(CFrame, SpecHeaderSummary) {
  auto blob = valid_blob();
  mavo_spec* spec = nullptr;
  ASSERT_EQ(mavo_spec_parse(blob.data(), blob.size(), &spec), 0);
  EXPECT_EQ(mavo_last_error(), nullptr);
  mavo_header_info info;
  // Filled with a nonzero pattern, so the fields checked below hold the right values only if the
  // call wrote them.
  std::memset(&info, 0xab, sizeof info);
  ASSERT_EQ(mavo_spec_header(spec, &info), 0);
  EXPECT_EQ(info.width, 16u);
  EXPECT_EQ(info.tiles_x, 1u);
  EXPECT_EQ(info.first_tile_offset, 100u);
  EXPECT_EQ(info.dtype, MAVO_DTYPE_UINT8);
  EXPECT_EQ(mavo_spec_header(spec, nullptr), 1);
  EXPECT_EQ(last_error(), "mavo_spec_header: null argument");
  EXPECT_EQ(mavo_spec_header(nullptr, &info), 1);
  mavo_spec_destroy(spec);
  // Destroying null does nothing.
  mavo_spec_destroy(nullptr);
}

TEST(CFrame, SuccessClearsAnEarlierErrorButPlainCallsDoNot) {
  auto blob = valid_blob();
  mavo_spec* spec = nullptr;
  ASSERT_EQ(mavo_spec_parse(blob.data(), 25, &spec), 3);
  // None of these three calls may touch the stored error, so the text of the failed parse must
  // still be there after them.
  mavo_dtype_table(nullptr);
  mavo_version_string();
  mavo_free(nullptr);
  EXPECT_EQ(last_error(), "blob shorter than header");
  ASSERT_EQ(mavo_spec_parse(blob.data(), blob.size(), &spec), 0);
  EXPECT_EQ(mavo_last_error(), nullptr);
  mavo_spec_destroy(spec);
  ASSERT_EQ(mavo_spec_parse(blob.data(), 25, &spec), 3);
  mavo_clear_error();
  EXPECT_EQ(mavo_last_error(), nullptr);
}

TEST(CFrame, LastErrorIsPerThread) {
  auto blob = valid_blob();
  mavo_spec* spec = nullptr;
  ASSERT_EQ(mavo_spec_parse(blob.data(), 25, &spec), 3);
  std::string seen_there = "unset";
  // A new thread starts without an error although the caller has one, and its own failure must not
  // replace the caller's text. The join comes before the checks, so seen_there is read after the
  // thread has finished.
  std::thread([&] {
    seen_there = last_error();
    mavo_spec* s = nullptr;
    mavo_spec_parse(nullptr, 0, &s);
  }).join();
  EXPECT_EQ(seen_there, "<null>");
  EXPECT_EQ(last_error(), "blob shorter than header");
}

// A host's handler sees nothing raised during a call, and is current after.
struct HostLog {
  // Static because the handler is a plain function without an object. It keeps its content between
  // uses and is therefore cleared at the start of the test.
  static inline std::vector<std::string> seen;
  static void CPL_STDCALL handler(CPLErr, CPLErrorNum, const char* msg) {
    seen.emplace_back(msg ? msg : "");
  }
};

TEST(CFrame, CapturesFailuresOnlyAndRestoresTheHostHandler) {
  HostLog::seen.clear();
  // Installed before the frame, so the frame has to cover it while alive and uncover it when it
  // ends.
  CPLPushErrorHandler(HostLog::handler);
  {
    mavo_capi::Frame frame;
    CPLError(CE_Warning, CPLE_AppDefined, "a warning");
    CPLError(CE_Failure, CPLE_AppDefined, "first failure");
    CPLError(CE_Failure, CPLE_AppDefined, "second failure");
    CPLError(CE_Debug, CPLE_AppDefined, "debug");
    // Of the four messages, just the failures are captured, and the later one replaces the
    // earlier. The debug message raised after it changes nothing.
    EXPECT_EQ(last_error(), "second failure");
    // A failed read keeps what was captured...
    EXPECT_EQ(mavo_capi::read_failed(5, "read failed"), 5);
    EXPECT_EQ(last_error(), "second failure");
  }
  EXPECT_TRUE(HostLog::seen.empty());
  // Raised after the frame has ended, so it must reach the host's handler, and as the first
  // message there.
  CPLError(CE_Warning, CPLE_AppDefined, "after");
  EXPECT_EQ(HostLog::seen, std::vector<std::string>{"after"});
  CPLPopErrorHandler();
  {
    // ...and words its own text only when nothing was captured.
    mavo_capi::Frame frame;
    // Status 7 has a text of its own, which is used in place of the one passed in.
    mavo_capi::read_failed(7, "read failed");
    EXPECT_EQ(last_error(), "file uses a custom OpenZL codec this reader has not registered");
    // A new frame starts with nothing captured, even inside another one, so status 5 falls back to
    // the text passed in.
    mavo_capi::Frame inner;
    mavo_capi::read_failed(5, "read failed");
    EXPECT_EQ(last_error(), "read failed");
  }
}

TEST(CFrame, ExceptionPolicy) {
  mavo_capi::Frame frame;
  // The lambdas spell out int as their return type, since a body that only throws would be deduced
  // as void. Allocation failure has its own status 6; other standard exceptions give 99 with their
  // what() text, and a thrown value of another type gives 99 with a fixed text.
  EXPECT_EQ(mavo_capi::guarded([]() -> int { throw std::bad_alloc(); }), 6);
  EXPECT_EQ(last_error(), "allocation failed");
  EXPECT_EQ(mavo_capi::guarded([]() -> int { throw std::runtime_error("boom"); }), 99);
  EXPECT_EQ(last_error(), "boom");
  EXPECT_EQ(mavo_capi::guarded([]() -> int { throw 42; }), 99);
  EXPECT_EQ(last_error(), "unknown exception");
}

}  // namespace
