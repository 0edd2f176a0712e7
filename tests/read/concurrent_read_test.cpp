// Many threads reading at once through the shared pool: byte-exact results
// and no deadlock. Run under ThreadSanitizer in CI.
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/read/executor.hpp"
#include "core/read/file_reader.hpp"
#include "core/read/plan.hpp"
#include "core/read/stack_read.hpp"
#include "core/read/thread_pool.hpp"
#include "core/read/window_read.hpp"
#include "support/scripted_vsi.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

// Eight threads at a time read the same in-memory files, first through read_window and read_stack,
// then through explicit plans, readers and pools, and last through plans made to fail. Each thread
// writes to its own buffers, while files, headers, readers and pools are shared. Threads only bump
// atomic counters, and the main thread checks these after joining.
TEST(ConcurrentReads, ManyThreadsShareThePool) {
  const mavo_test::ImageSpec image{96, 80, 16, 2, MAVO_DTYPE_UINT16};
  std::vector<std::vector<uint8_t>> samples;
  std::vector<mavo_test::TestFile> files;
  for (int i = 0; i < 2; ++i) {
    samples.push_back(mavo_test::make_samples(image, 70 + i));
    files.push_back(
        mavo_test::make_test_file(mavo_test::vsimem_path("concurrent"), image, samples.back()));
  }
  // The second file also through a handle without positional reads, so its
  // reader's mutex is exercised.
  const std::string locked = mavo_test::scripted_copy("concurrent_locked", files[1].path);
  const std::vector<const char*> paths = {files[0].path.c_str(), locked.c_str()};
  // These pointers and the paths above point into files and locked, so files must not grow from
  // here on.
  const std::vector<const Header*> headers = {&files[0].header, &files[1].header};

  const std::vector<int> bands = {2, 1};
  const auto window_layout = *compile_layout("y x b", 1, 2, 37, 51);
  const auto stack_layout = *compile_layout("n b y x", 3, 2, 37, 51);
  // Two bands of 37 by 51 two-byte samples, 7548 bytes.
  std::vector<uint8_t> want_window(2 * 37 * 51 * 2);
  mavo_test::place_window(want_window, image, samples[0], bands, 11, 37, 23, 51, window_layout);
  std::vector<uint8_t> want_stack(3 * 2 * 37 * 51 * 2);
  // Image numbers count from 1, and the second file appears twice, so one stack call reads it for
  // two output slots.
  const int n_index[] = {2, 1, 2};
  for (int j = 0; j < 3; ++j) {
    mavo_test::place_window(want_stack, image, samples[n_index[j] - 1], bands, 11, 37, 23, 51,
                            stack_layout, j);
  }

  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> window(want_window.size());
      std::vector<uint8_t> stack(want_stack.size());
      for (int i = 0; i < 40; ++i) {
        // Gives 2 to 8 workers, and differs between threads at the same pass: t = 3, i = 5 asks
        // for 2 + 8 % 7 = 3.
        const int workers = 2 + (t + i) % 7;
        if (!read_window(paths[0], *headers[0], bands, 11, 37, 23, 51, window_layout, window.data(),
                         workers)) {
          ++failures;
        } else if (window != want_window) {
          ++mismatches;
        }
        if (!read_stack(paths, headers, n_index, bands, 11, 37, 23, 51, stack_layout, stack.data(),
                        workers)) {
          ++failures;
        } else if (stack != want_stack) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ConcurrentReads, PoolsOfTwoToEightWorkersShareReaders) {
  const mavo_test::ImageSpec image{128, 64, 16, 3, MAVO_DTYPE_INT32};
  const auto samples = mavo_test::make_samples(image, 90);
  const auto file = mavo_test::make_test_file(mavo_test::vsimem_path("pools"), image, samples);
  const std::string locked = mavo_test::scripted_copy("pools_locked", file.path);
  VSILFILE* fast = VSIFOpenL(file.path.c_str(), "rb");
  VSILFILE* slow = VSIFOpenL(locked.c_str(), "rb");
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(slow, nullptr);
  // The readers get raw handles, which the test closes itself at the end.
  FileReader readers[2] = {FileReader(reinterpret_cast<VSIVirtualHandle*>(fast)),
                           FileReader(reinterpret_cast<VSIVirtualHandle*>(slow))};
  std::vector<std::unique_ptr<ThreadPool>> pools;
  // pools[0] has 2 workers and pools[6] has 8.
  for (unsigned n = 2; n <= 8; ++n) pools.push_back(std::make_unique<ThreadPool>(n));

  const std::vector<int> bands = {3, 1, 2};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Pixel-interleaved: every tile is a strided copy.
      std::vector<uint8_t> dst(3 * 64 * 128 * 4);
      for (int i = 0; i < 30; ++i) {
        // Each thread alternates between the two readers, so several threads use the same one at
        // once.
        FileReader* reader = &readers[(t + i) % 2];
        // A pixel takes 12 bytes (3 bands of 4), a row 128 * 12 = 1536, and neighbouring bands lie
        // 4 bytes apart.
        const Plan plan =
            build_plan(file.header, reader, 0, 0, 128, 64, dst.data(), bands, 12, 128 * 12, 4);
        // With seven pools and eight threads, threads 0 and 7 pick the same pool at the same pass.
        const Executor ex(pools[(t + i) % pools.size()].get());
        if (!ex.run(plan)) ++bad;
        // k is the place within the output pixel, while bands[k] names the source band, counted
        // from 1. For k = 0 that is band 3, whose samples begin 2 * 64 * 128 = 16384 elements in.
        // The first failure in any thread ends the comparing, so bad tells whether something went
        // wrong, not how much.
        for (int k = 0; k < 3 && bad == 0; ++k) {
          for (size_t px = 0; px < 64 * 128; ++px) {
            if (std::memcmp(&dst[(px * 3 + k) * 4], &samples[((bands[k] - 1) * 64 * 128 + px) * 4],
                            4) != 0) {
              ++bad;
              break;
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // The pools are destroyed before the handles their workers read from are closed.
  pools.clear();
  VSIFCloseL(fast);
  VSIFCloseL(slow);
}

TEST(ConcurrentReads, FailingPooledRunsEachKeepTheirOwnFirstMessage) {
  const mavo_test::ImageSpec image{64, 64, 16, 1, MAVO_DTYPE_UINT8};
  const auto samples = mavo_test::make_samples(image, 33);
  const auto file = mavo_test::make_test_file(mavo_test::vsimem_path("failing"), image, samples);
  VSILFILE* fp = VSIFOpenL(file.path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  FileReader reader(reinterpret_cast<VSIVirtualHandle*>(fp));
  // One pool of four serves all eight threads, so failing runs overlap on it.
  ThreadPool pool(4);
  // The workers' own messages are not what this test looks at.
  const CPLErrorHandler previous = CPLSetErrorHandler(CPLQuietErrorHandler);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> dst(64 * 64);
      const int bands[] = {1};
      for (int i = 0; i < 20; ++i) {
        // The plan is rebuilt on every pass because the lines below spoil one of its tasks.
        Plan plan = build_plan(file.header, &reader, 0, 0, 64, 64, dst.data(), bands, 1, 64, 0);
        // The spoiled task moves with thread and pass, so the failure does not stay at one
        // position in the plan.
        const size_t k = static_cast<size_t>(t + i) % plan.tasks.size();
        // This offset, 1073741824, lies far past the end of the small file and must reappear in
        // the message.
        plan.tasks[k].file_offset = 1u << 30;
        // The image number marks the thread: thread 3 must get a message ending in " (image 4)",
        // and another number would mean that runs had mixed their failures.
        plan.tasks[k].image_number = static_cast<uint32_t>(t + 1);
        const Executor ex(&pool);
        const std::string suffix = " (image " + std::to_string(t + 1) + ")";
        // run comes first in the condition because status, ran_on_pool and failure describe the
        // finished run.
        if (ex.run(plan) || ex.status() != 2 || !ex.ran_on_pool ||
            !ex.failure.starts_with("mavo: short read at 1073741824: ") ||
            !ex.failure.ends_with(suffix)) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // CPLSetErrorHandler acts on the whole process, so the old handler returns only after all
  // threads are joined.
  CPLSetErrorHandler(previous);
  EXPECT_EQ(bad.load(), 0);
  VSIFCloseL(fp);
}

}  // namespace
}  // namespace mavo
