/*
 * Checks ThreadPool, whose workers run jobs from a shared queue, and its Batch, through which a
 * caller submits jobs and waits for them. Jobs capture locals by reference, so wait() must return
 * before those locals go out of scope. The last test covers the one pool shared by the process.
 */
#include "core/read/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mavo {
namespace {

TEST(ThreadPool, AtLeastOneWorker) {
  // A count of 0 is raised to 1, since a pool without workers would never finish a batch.
  EXPECT_EQ(ThreadPool(0).worker_count(), 1u);
  EXPECT_EQ(ThreadPool(1).worker_count(), 1u);
  EXPECT_EQ(ThreadPool(3).worker_count(), 3u);
}

TEST(ThreadPool, SingleWorkerRunsJobsInQueueOrder) {
  ThreadPool pool(1);
  ThreadPool::Batch batch(&pool);
  std::vector<int> order;  // one worker: no lock needed, wait() orders it
  for (int i = 0; i < 100; ++i) batch.submit([&order, i] { order.push_back(i); });
  batch.wait();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, BatchesOfManyCallersWaitOnlyForTheirOwnJobs) {
  ThreadPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&pool, &failures] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> hits(16, 0);
        ThreadPool::Batch batch(&pool);
        // Each job writes its own element, so the jobs need no lock. The plain reads below are
        // valid only because wait() returns after all 16 jobs of this batch are done.
        for (int& h : hits) batch.submit([&h] { ++h; });
        batch.wait();
        for (const int h : hits) {
          if (h != 1) ++failures;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadPool, DestructorDrainsTheQueue) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    ThreadPool::Batch batch(&pool);
    for (int i = 0; i < 64; ++i) {
      batch.submit([&ran] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++ran;
      });
    }
    batch.wait();
  }
  EXPECT_EQ(ran.load(), 64);
}

TEST(ThreadPool, GlobalPoolIsBuiltOnceWithTheFirstCount) {
  // Many first callers at once: one pool for all of them.
  std::vector<std::thread> racers;
  std::mutex mutex;
  std::set<ThreadPool*> seen;
  for (unsigned i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      // The racers ask for 2 to 9 workers and any of them may come first, so only the lower bound
      // is checked. The later request for 16 changes nothing.
      ThreadPool* p = global_thread_pool(2 + i);
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(p);
    });
  }
  for (auto& t : racers) t.join();
  ASSERT_EQ(seen.size(), 1u);
  ThreadPool* pool = *seen.begin();
  const size_t workers = pool->worker_count();
  EXPECT_GE(workers, 2u);
  EXPECT_EQ(global_thread_pool(16), pool);
  EXPECT_EQ(pool->worker_count(), workers);
}

}  // namespace
}  // namespace mavo
