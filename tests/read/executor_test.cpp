/*
 * Runs Executor over small plans and checks the tile bytes it writes, the status code and the
 * error text it keeps. Most tests write a compressed file in /vsimem, let build_plan turn a window
 * into tile tasks, damage one task or frame, and run the plan inline (null pool) or on a
 * ThreadPool. Tasks hold raw pointers to the reader and the destination buffer, so both must
 * outlive the run. The executor itself keeps the outcome of its latest run, so status(), failure
 * and ran_on_pool are read after run(). In these tests code 2 is a short read, 5 an undecodable or
 * unexpected tile and 7 a custom codec.
 */
#include "core/read/executor.hpp"

#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/read/file_reader.hpp"
#include "core/read/plan.hpp"
#include "core/read/thread_pool.hpp"
#include "support/cpl_capture.hpp"
#include "support/openzl_frames.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

using mavo_test::CplCapture;
using mavo_test::FrameKind;
using mavo_test::FrameSpec;
using mavo_test::ImageSpec;

// A file opened for reading with its reader, closed at the end of scope.
struct OpenFile {
  // Members are initialised in declaration order, so fp has to stay declared before reader, which
  // is built from it.
  explicit OpenFile(const std::string& path)
      : fp(VSIFOpenL(path.c_str(), "rb")), reader(reinterpret_cast<VSIVirtualHandle*>(fp)) {}
  ~OpenFile() { VSIFCloseL(fp); }
  VSILFILE* fp;
  FileReader reader;
};

// Five 16 x 16 uint8 tiles side by side.
const ImageSpec k_strip{80, 16, 16, 1, MAVO_DTYPE_UINT8};

// The member order carries the setup: file is written from samples, and open needs the path of
// file. Plans point into open.reader and dst, so a Strip must stay in place while a plan made from
// it is in use. The 0xab fill marks bytes that no task has written.
struct Strip {
  std::vector<uint8_t> samples = mavo_test::make_samples(k_strip, 7);
  mavo_test::TestFile file =
      mavo_test::make_test_file(mavo_test::vsimem_path("strip"), k_strip, samples);
  OpenFile open{file.path};
  std::vector<uint8_t> dst = std::vector<uint8_t>(80 * 16, 0xab);

  // Band-major over the whole strip: every tile is copied (rows 80 wide).
  Plan plan() {
    const int bands[] = {1};
    // The trailing 1, 80 and 0 are the byte steps between pixels, rows and bands. The band step
    // may be 0 because only one band is read.
    return build_plan(file.header, &open.reader, 0, 0, 80, 16, dst.data(), bands, 1, 80, 0);
  }
  // Tile tx covers columns tx * 16 to tx * 16 + 15 of each 80-byte row: tile 2, row 1, column 0 is
  // byte 80 + 32 = 112. One differing byte is enough for false, so a partly written tile counts as
  // not done.
  bool tile_done(int tx) const {
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) {
        const size_t i = size_t(r) * 80 + tx * 16 + c;
        if (dst[i] != samples[i]) return false;
      }
    }
    return true;
  }
};

TEST(Executor, EmptyPlanSucceeds) {
  const Executor ex(nullptr);
  EXPECT_TRUE(ex.run(Plan{}));
  EXPECT_EQ(ex.status(), 0);
}

// Without a pool the tasks run in plan order on the calling thread. Task 0 completes, task 1
// fails, and tasks 2 to 4 are not started.
TEST(Executor, InlineRunStopsAtTheFirstFailure) {
  Strip s;
  Plan plan = s.plan();
  ASSERT_EQ(plan.tasks.size(), 5u);
  plan.tasks[1].file_offset = 1u << 30;  // far beyond the end: short read
  CplCapture capture;
  const Executor ex(nullptr);
  EXPECT_FALSE(ex.run(plan));
  EXPECT_EQ(ex.status(), 2);
  // A failing task leaves its text in failure, while message stays empty.
  EXPECT_TRUE(ex.message.empty());
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].cls, CE_Failure);
  EXPECT_EQ(capture.messages[0].number, CPLE_FileIO);
  // The run keeps what the failing task raised.
  EXPECT_FALSE(ex.ran_on_pool);
  EXPECT_EQ(ex.failure, capture.messages[0].text);
  EXPECT_EQ(ex.failure_number, CPLE_FileIO);
  EXPECT_TRUE(s.tile_done(0));
  for (int tx = 1; tx < 5; ++tx) EXPECT_FALSE(s.tile_done(tx)) << tx;
  // tile_done() only shows that something differs. The fill byte at row 0, column 64 shows that
  // the last tile's first pixel was not written.
  EXPECT_EQ(s.dst[4 * 16], 0xab);
}

// One executor runs a good plan, a bad one and a good one again, so each run has to replace the
// outcome of the one before.
TEST(Executor, PoolRunsEveryTaskAndKeepsTheFirstCode) {
  ThreadPool pool(4);
  Strip s;
  const Executor ex(&pool);
  ASSERT_TRUE(ex.run(s.plan()));
  EXPECT_EQ(s.dst, s.samples);

  Plan bad = s.plan();
  bad.tasks[1].file_offset = 1u << 30;
  // The frame still holds 256 bytes, so claiming 255 makes this task fail with code 5 while task 1
  // fails with code 2.
  bad.tasks[3].decoded_size -= 1;
  CplCapture capture;
  EXPECT_FALSE(ex.run(bad));
  // Both failures race on the workers and either may be recorded first. Whichever code wins, text
  // and number below must belong to the same failure.
  EXPECT_TRUE(ex.status() == 2 || ex.status() == 5) << ex.status();
  // Messages raised on the workers do not reach this thread's handlers; the
  // run keeps the message of the failure whose code it recorded.
  EXPECT_TRUE(capture.messages.empty());
  EXPECT_TRUE(ex.ran_on_pool);
  EXPECT_TRUE(ex.message.empty());
  if (ex.status() == 2) {
    // 1u << 30 is 1073741824. The comparison stops after "0 of " because the compressed size that
    // follows depends on the encoder.
    EXPECT_EQ(ex.failure.rfind("mavo: short read at 1073741824: 0 of ", 0), 0u) << ex.failure;
    EXPECT_EQ(ex.failure_number, CPLE_FileIO);
  } else {
    EXPECT_EQ(ex.failure,
              "mavo: unexpected tile output (type 4, width 0, size 256; expected numeric width 1, "
              "size 255)");
    EXPECT_EQ(ex.failure_number, CPLE_AppDefined);
  }
  EXPECT_TRUE(ex.run(s.plan()));
  EXPECT_EQ(ex.status(), 0);
  EXPECT_TRUE(ex.failure.empty());
}

// Messages raised on any thread that has no handler of its own.
struct ProcessMessages {
  // This sets the process-wide handler, which serves threads that have pushed none. It keeps this
  // as user data, so the object must not move while it is installed.
  ProcessMessages() { previous = CPLSetErrorHandlerEx(&ProcessMessages::handler, this); }
  ~ProcessMessages() { CPLSetErrorHandler(previous); }
  // GDAL calls this on the thread that raised the message, while the test reads the list from its
  // own, so both sides take the mutex. Being static, it gets its object back through the user
  // data.
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum number, const char* text) {
    auto* self = static_cast<ProcessMessages*>(CPLGetErrorHandlerUserData());
    std::lock_guard lock(self->mutex);
    self->messages.push_back({cls, number, text});
  }
  CPLErrorHandler previous;
  std::mutex mutex;
  std::vector<mavo_test::CplMessage> messages;
};

// Only one task fails here, so the recorded text is predictable and can be compared with what the
// worker actually raised, image suffix included.
TEST(Executor, PooledFailureKeepsTheTextTheWorkerRaised) {
  ThreadPool pool(3);
  Strip s;
  Plan plan = s.plan();
  plan.tasks[2].file_offset = 1u << 30;
  plan.tasks[2].image_number = 4;
  const Executor ex(&pool);
  {
    // A CplCapture would see nothing from the workers, hence the process-wide log. Its scope ends
    // before the last checks, which restores the previous handler.
    ProcessMessages log;
    EXPECT_FALSE(ex.run(plan));
    // Declared after log, the lock is released before log and its mutex are destroyed, also when
    // the assertion below returns early.
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(ex.failure, log.messages[0].text);
    EXPECT_EQ(ex.failure_number, log.messages[0].number);
  }
  EXPECT_EQ(ex.status(), 2);
  EXPECT_TRUE(ex.ran_on_pool);
  EXPECT_TRUE(ex.failure.ends_with(" (image 4)")) << ex.failure;
}

// A pool is given but a single task does not go to it. The proof is the capture, which sees only
// messages raised on this thread.
TEST(Executor, OneTaskPlanRunsOnTheCallingThread) {
  ThreadPool pool(2);
  Strip s;
  Plan plan = s.plan();
  plan.tasks.resize(1);
  plan.tasks[0].file_offset = 1u << 30;
  CplCapture capture;
  const Executor ex(&pool);
  EXPECT_FALSE(ex.run(plan));
  ASSERT_EQ(capture.messages.size(), 1u);
}

TEST(Executor, ShortReadMessage) {
  const std::string path = mavo_test::vsimem_path("short");
  // With 4196 bytes in the file, a read of 200 at offset 4096 finds just 100. The content need not
  // be a valid frame, since the task fails before anything is decoded.
  std::vector<uint8_t> bytes(4196);
  VSILFILE* w = VSIFOpenL(path.c_str(), "wb");
  VSIFWriteL(bytes.data(), 1, bytes.size(), w);
  VSIFCloseL(w);
  OpenFile open(path);
  Plan plan;
  plan.tile_spec = {16, 16, 1, 256};
  TileTask t;
  t.reader = &open.reader;
  t.file_offset = 4096;
  t.compressed_size = 200;
  t.row_pitch = 16;
  t.decoded_size = 256;
  std::vector<uint8_t> dst(256);
  t.direct_dst = dst.data();
  plan.tasks = {t, t};
  // The first task keeps the default image number and gets no suffix; the second shows " (image
  // 3)".
  plan.tasks[1].image_number = 3;

  const char* want[] = {"mavo: short read at 4096: 100 of 200",
                        "mavo: short read at 4096: 100 of 200 (image 3)"};
  for (size_t i = 0; i < 2; ++i) {
    // An inline run stops at its first failure, so each task gets a plan of its own. Copying the
    // plan keeps the tile_spec.
    Plan one = plan;
    one.tasks = {plan.tasks[i]};
    CplCapture capture;
    const Executor ex(nullptr);
    EXPECT_FALSE(ex.run(one));
    EXPECT_EQ(ex.status(), 2);
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].text, want[i]);
  }
  VSIUnlink(path.c_str());
}

// One frame that can be read from the file but not used as a tile, with the status, CPL error
// number and text it must lead to.
struct FrameFailure {
  const char* name;
  FrameSpec frame;
  int code;
  CPLErrorNum number;
  std::string prefix;  // of the message, before the image suffix
};

// Custom frames give code 7, and the codec id decides which of two texts is used: 0x72d70d is
// printed as 7526157, 0x123456 as 1193046. Serial frames hold the right 256 bytes, so it is their
// stream type alone that gives code 5.
TEST(Executor, FailingFramesGiveTheirCodesAndMessages) {
  const ImageSpec image{16, 16, 16, 1, MAVO_DTYPE_UINT8};
  const FrameFailure cases[] = {
      {"tolvi block",
       {24, FrameKind::custom, 0x72d70d},
       7,
       CPLE_NotSupported,
       "mavo: file uses a tolvi codec this build lacks, update tolvi (CTid 7526157)"},
      {"foreign",
       {24, FrameKind::custom, 0x123456},
       7,
       CPLE_NotSupported,
       "mavo: file uses an unknown OpenZL custom codec (CTid 1193046)"},
      {"serial v13",
       {13, FrameKind::serial},
       5,
       CPLE_AppDefined,
       "mavo: unexpected tile output (type 1, width 1, size 256; expected numeric width 1, "
       "size 256)"},
      {"serial v24",
       {24, FrameKind::serial},
       5,
       CPLE_AppDefined,
       "mavo: unexpected tile output (type 1, width 1, size 256; expected numeric width 1, "
       "size 256)"},
  };
  const auto samples = mavo_test::make_samples(image, 3);
  for (const auto& c : cases) {
    auto file = mavo_test::make_test_file(mavo_test::vsimem_path("fail"), image, samples, c.frame);
    OpenFile open(file.path);
    std::vector<uint8_t> dst(256);
    const int bands[] = {1};
    Plan plan = build_plan(file.header, &open.reader, 0, 0, 16, 16, dst.data(), bands, 1, 16, 0);
    plan.tasks[0].image_number = 2;
    CplCapture capture;
    const Executor ex(nullptr);
    EXPECT_FALSE(ex.run(plan)) << c.name;
    EXPECT_EQ(ex.status(), c.code) << c.name;
    ASSERT_EQ(capture.messages.size(), 1u) << c.name;
    EXPECT_EQ(capture.messages[0].number, c.number) << c.name;
    EXPECT_EQ(capture.messages[0].text, c.prefix + " (image 2)") << c.name;
  }
}

// The header promises 16 x 16 samples of one byte. The first frame has the right 256 bytes but as
// 128 two-byte numbers; the second has the right width but one sample too few.
TEST(Executor, WrongWidthOrSizeIsUnexpectedOutput) {
  const ImageSpec image{16, 16, 16, 1, MAVO_DTYPE_UINT8};
  std::vector<uint8_t> bytes(256, 9);
  struct Case {
    std::vector<uint8_t> frame;
    std::string text;
  };
  const Case cases[] = {
      {mavo_test::compress_numeric(bytes.data(), 2, 128),
       "mavo: unexpected tile output (type 4, width 2, size 256; expected numeric width 1, "
       "size 256)"},
      // Refused from the frame header, before decoding: no width known yet.
      {mavo_test::compress_numeric(bytes.data(), 1, 255),
       "mavo: unexpected tile output (type 4, width 0, size 255; expected numeric width 1, "
       "size 256)"},
  };
  for (const auto& c : cases) {
    auto file = mavo_test::write_test_file(mavo_test::vsimem_path("wrong"), image, {c.frame});
    OpenFile open(file.path);
    std::vector<uint8_t> dst(256);
    const int bands[] = {1};
    const Plan plan =
        build_plan(file.header, &open.reader, 0, 0, 16, 16, dst.data(), bands, 1, 16, 0);
    CplCapture capture;
    const Executor ex(nullptr);
    EXPECT_FALSE(ex.run(plan));
    EXPECT_EQ(ex.status(), 5);
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].text, c.text);
  }
}

TEST(Executor, CorruptFrameIsADecodeFailure) {
  const ImageSpec image{16, 16, 16, 1, MAVO_DTYPE_UINT16};
  const auto samples = mavo_test::make_samples(image, 5);
  auto frames = mavo_test::make_frames(image, samples);
  auto& f = frames[0];
  // Only the second half is flipped, so the start of the frame stays intact and the error comes
  // from decoding.
  for (size_t i = f.size() / 2; i < f.size(); ++i) f[i] ^= 0x5a;
  auto file = mavo_test::write_test_file(mavo_test::vsimem_path("corrupt"), image, frames);
  OpenFile open(file.path);
  std::vector<uint8_t> dst(512);
  const int bands[] = {1};
  const Plan plan =
      build_plan(file.header, &open.reader, 0, 0, 16, 16, dst.data(), bands, 2, 32, 0);
  CplCapture capture;
  const Executor ex(nullptr);
  EXPECT_FALSE(ex.run(plan));
  EXPECT_EQ(ex.status(), 5);
  ASSERT_EQ(capture.messages.size(), 1u);
  // Code 5 also covers unexpected output, so the prefix tells the two apart. The rest of the text
  // is OpenZL's own and is not compared.
  EXPECT_EQ(capture.messages[0].text.rfind("mavo: OpenZL decode failed: ", 0), 0u)
      << capture.messages[0].text;
}

TEST(Executor, MisalignedDirectDestinationStillDecodes) {
  const ImageSpec image{16, 16, 16, 1, MAVO_DTYPE_FLOAT64};
  const auto samples = mavo_test::make_samples(image, 11);
  auto file = mavo_test::make_test_file(mavo_test::vsimem_path("misaligned"), image, samples);
  OpenFile open(file.path);
  std::vector<uint8_t> buffer(samples.size() + 8);
  // An offset of 3 from the vector's start cannot be a multiple of 8, so the float64 samples land
  // unaligned. The 8 spare bytes keep the shifted tile inside the buffer.
  uint8_t* dst = buffer.data() + 3;
  const int bands[] = {1};
  const Plan plan = build_plan(file.header, &open.reader, 0, 0, 16, 16, dst, bands, 8, 128, 0);
  // Without a direct destination the tile would be copied into place and the test would miss the
  // case it is meant for.
  ASSERT_NE(plan.tasks[0].direct_dst, nullptr);
  const Executor ex(nullptr);
  ASSERT_TRUE(ex.run(plan));
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + samples.size()), samples);
}

}  // namespace
}  // namespace mavo
