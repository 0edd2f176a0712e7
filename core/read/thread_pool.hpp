// The process-wide worker pool: a FIFO of jobs served by worker threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mavo {

class ThreadPool {
 public:
  using Job = std::function<void()>;

  // Starts max(n, 1) workers. Throws when a thread cannot be started, after
  // stopping the ones already running.
  explicit ThreadPool(unsigned n);
  // Lets the workers drain the queue, then joins them.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t worker_count() const noexcept { return workers.size(); }

  // The jobs of one run; the run waits on its own counter.
  class Batch {
   public:
    explicit Batch(ThreadPool* p) noexcept : pool(p) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Queues a job counted in pending. On an exception nothing was queued
    // and pending is as before.
    void submit(Job job);
    // Blocks until every submitted job has finished.
    void wait();

    ThreadPool* pool;
    std::mutex mutex;
    std::condition_variable done;
    size_t pending = 0;

   private:
    void finish_one() noexcept;
  };

 private:
  void worker_loop();
  void stop_and_join() noexcept;

  std::vector<std::thread> workers;
  std::deque<Job> queue;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

// The one pool of the process, built by the first call with its count;
// later counts are ignored. Callers pass 2 to 1024.
ThreadPool* global_thread_pool(unsigned n);

}  // namespace mavo
