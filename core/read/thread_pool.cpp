/*
 * Runs jobs in queue order on a fixed set of threads and lets each caller wait for its own group.
 * Batch::submit counts and wraps a job, a worker pops and runs it, and the wrapper's finish_one
 * releases wait at zero. The pool mutex guards the queue and stop flag; each batch has its own
 * mutex for pending.
 */
#include "core/read/thread_pool.hpp"

#include <algorithm>
#include <utility>

namespace mavo {

ThreadPool::ThreadPool(unsigned n) {
  const unsigned count = std::max(n, 1u);
  try {
    workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process.
    stop_and_join();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stop set and nothing left to drain
      job = std::move(queue.front());
      queue.pop_front();
    }
    // Runs with the mutex released, so other workers can take jobs meanwhile.
    job();
  }
}

void ThreadPool::Batch::finish_one() noexcept {
  // Notify under the mutex: the waiting run may destroy the batch as soon
  // as it sees pending reach zero.
  std::lock_guard<std::mutex> lock(mutex);
  if (--pending == 0) done.notify_all();
}

void ThreadPool::Batch::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before queueing; otherwise a fast worker could decrement pending below zero.
    ++pending;
  }
  try {
    Job wrapped = [this, inner = std::move(job)] {
      inner();
      finish_one();
    };
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      pool->queue.push_back(std::move(wrapped));
    }
  } catch (...) {
    finish_one();
    throw;
  }
  pool->wake.notify_one();
}

void ThreadPool::Batch::wait() {
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [this] { return pending == 0; });
}

ThreadPool* global_thread_pool(unsigned n) {
  static ThreadPool pool(n);
  return &pool;
}

}  // namespace mavo
