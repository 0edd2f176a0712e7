// Runs a plan's tile tasks on the worker pool or on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/read/plan.hpp"
#include "core/read/thread_pool.hpp"

namespace mavo {

// Tile task codes, the same numbers as the read status.
inline constexpr int k_task_ok = 0;
inline constexpr int k_task_short_read = 2;
inline constexpr int k_task_decode = 5;
inline constexpr int k_task_memory = 6;
inline constexpr int k_task_missing_codec = 7;

// True when a frame's first bytes announce one numeric output of exactly
// decoded_size bytes; read from the header alone, without decoding.
bool frame_announces(const uint8_t* frame, size_t size, uint64_t decoded_size) noexcept;

class Executor {
 public:
  // A null pool runs every plan on the calling thread.
  explicit Executor(ThreadPool* p) noexcept : pool(p) {}

  // True when no task failed; status() then tells the first failure's code.
  // Returns only after every task it started has finished. A plan of fewer
  // than two tasks runs on the calling thread.
  bool run(const Plan& plan) const;
  int status() const noexcept { return status_code; }

  ThreadPool* pool;
  // Never written by a run: callers use their own text.
  mutable std::string message;
  mutable int status_code = 0;
  // The message and GDAL error number that the first recorded failure
  // raised on its thread; the text stays empty when it could not be kept.
  mutable std::string failure;
  mutable int failure_number = 0;
  // The last run's tasks ran on pool workers, so their messages did not
  // reach the calling thread's error handlers.
  mutable bool ran_on_pool = false;
};

}  // namespace mavo
