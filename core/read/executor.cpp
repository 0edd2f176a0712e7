#include "core/read/executor.hpp"

#include <cpl_error.h>
#include <openzl/openzl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "tolvi.h"

namespace mavo {
namespace {

// Per-thread decoding state, built by the thread's first tile.
struct WorkerState {
  ZL_DCtx* dctx = nullptr;
  std::vector<uint8_t> compressed_scratch;
  std::vector<uint8_t> tile_scratch;

  WorkerState() noexcept : dctx(ZL_DCtx_create()) {
    // A half-registered context would decode some custom frames and not
    // others: keep none.
    if (dctx != nullptr && ZL_isError(tolvi_register_decoders(dctx))) {
      ZL_DCtx_free(dctx);
      dctx = nullptr;
    }
  }
  ~WorkerState() {
    if (dctx != nullptr) ZL_DCtx_free(dctx);
  }
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;
};

WorkerState& worker_state() {
  thread_local WorkerState ws;
  return ws;
}

// What a pooled job needs besides its task; one pointer keeps the job small.
struct RunContext {
  const Plan* plan;
  std::atomic<int>* first_error;
};

bool missing_custom_codec(const char* text, unsigned long* ctid) {
  static constexpr char marker[] = "Custom decoder transform ";
  if (text == nullptr) return false;
  const char* at = std::strstr(text, marker);
  if (at == nullptr) return false;
  const char* digits = at + sizeof(marker) - 1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits, &end, 10);
  if (end == digits) return false;
  *ctid = value;
  return true;
}

void copy_rect(const TileTask& task, const TileSpec& spec, const uint8_t* tile) {
  const uint64_t s = spec.bytes_per_sample;
  const uint64_t pitch = uint64_t{task.row_pitch} * s;
  const uint8_t* src = tile + uint64_t{task.src_row} * pitch + uint64_t{task.src_col} * s;
  uint8_t* dst = task.copy_dst;
  if (task.dst_col_stride == static_cast<int64_t>(s)) {
    const size_t row_bytes = static_cast<size_t>(uint64_t{task.cols} * s);
    for (uint32_t r = 0; r < task.rows; ++r) {
      std::memcpy(dst, src, row_bytes);
      src += pitch;
      dst += task.dst_row_stride;
    }
    return;
  }
  // Interleaved destinations: one sample at a time, with the sample size a
  // constant so that each copy is a plain load and store.
  auto strided = [&]<size_t S>(std::integral_constant<size_t, S>) {
    for (uint32_t r = 0; r < task.rows; ++r) {
      const uint8_t* in = src;
      uint8_t* out = dst;
      for (uint32_t c = 0; c < task.cols; ++c) {
        std::memcpy(out, in, S);
        in += S;
        out += task.dst_col_stride;
      }
      src += pitch;
      dst += task.dst_row_stride;
    }
  };
  switch (s) {
    case 1:
      return strided(std::integral_constant<size_t, 1>{});
    case 2:
      return strided(std::integral_constant<size_t, 2>{});
    case 4:
      return strided(std::integral_constant<size_t, 4>{});
    case 8:
      return strided(std::integral_constant<size_t, 8>{});
    default:
      return strided(std::integral_constant<size_t, 16>{});  // cfloat64, the widest
  }
}

void record(std::atomic<int>& first_error, int code) {
  int expected = 0;
  first_error.compare_exchange_strong(expected, code);
}

// Grows a scratch buffer, never shrinking it; false when memory runs out.
bool grow(std::vector<uint8_t>& buffer, uint64_t size) {
  if (buffer.size() >= size) return true;
  if (size > std::numeric_limits<size_t>::max()) return false;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// OpenZL refuses numeric output at an address misaligned for its width.
bool aligned_for(const uint8_t* p, unsigned width) {
  const uintptr_t a = width >= 8 ? 8 : width;
  return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
}

void run_task(const TileTask& task, const Plan& plan, std::atomic<int>& first_error) {
  if (first_error.load(std::memory_order_relaxed) != 0) return;

  char suffix[24] = "";
  if (task.image_number != 0)
    std::snprintf(suffix, sizeof suffix, " (image %u)", task.image_number);

  WorkerState& ws = worker_state();
  if (ws.dctx == nullptr) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "mavo: could not allocate OpenZL decompression context");
    return record(first_error, k_task_memory);
  }
  if (!grow(ws.compressed_scratch, task.compressed_size)) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "mavo: out of memory growing compressed scratch");
    return record(first_error, k_task_memory);
  }
  const size_t got =
      task.reader->read(task.file_offset, task.compressed_size, ws.compressed_scratch.data());
  if (got != task.compressed_size) {
    CPLError(CE_Failure, CPLE_FileIO, "mavo: short read at %llu: %llu of %llu%s",
             static_cast<unsigned long long>(task.file_offset),
             static_cast<unsigned long long>(got),
             static_cast<unsigned long long>(task.compressed_size), suffix);
    return record(first_error, k_task_short_read);
  }

  const TileSpec& spec = plan.tile_spec;
  const unsigned width = spec.bytes_per_sample;
  // OpenZL's numeric streams are at most 8 bytes wide: a 16-byte sample
  // (cfloat64) travels as its two 8-byte parts.
  const unsigned stream_width = width > 8 ? 8 : width;
  uint8_t* target = task.direct_dst;
  // A misaligned direct destination decodes through the scratch tile and is
  // copied whole afterwards.
  const bool via_scratch = target == nullptr || !aligned_for(target, stream_width);
  if (via_scratch) {
    const uint64_t full = uint64_t{width} * spec.tile_width * spec.tile_height;
    if (!grow(ws.tile_scratch, full)) {
      CPLError(CE_Failure, CPLE_OutOfMemory, "mavo: out of memory growing tile scratch");
      return record(first_error, k_task_memory);
    }
    target = ws.tile_scratch.data();
  }

  ZL_OutputInfo info{};
  const ZL_Report r =
      ZL_DCtx_decompressTyped(ws.dctx, &info, target, static_cast<size_t>(task.decoded_size),
                              ws.compressed_scratch.data(), task.compressed_size);
  if (ZL_isError(r)) {
    const char* context = ZL_DCtx_getErrorContextString(ws.dctx, r);
    if (context == nullptr) context = "";
    unsigned long ctid = 0;
    if (missing_custom_codec(context, &ctid)) {
      const bool ours = ctid <= std::numeric_limits<uint32_t>::max() &&
                        tolvi_owns_ctid(static_cast<uint32_t>(ctid)) != 0;
      CPLError(
          CE_Failure, CPLE_NotSupported, "mavo: file uses %s (CTid %lu)%s",
          ours ? "a tolvi codec this build lacks, update tolvi" : "an unknown OpenZL custom codec",
          ctid, suffix);
      return record(first_error, k_task_missing_codec);
    }
    CPLError(CE_Failure, CPLE_AppDefined, "mavo: OpenZL decode failed: %s%s", context, suffix);
    return record(first_error, k_task_decode);
  }
  if (info.type != ZL_Type_numeric || info.fixedWidth != stream_width ||
      info.decompressedByteSize != task.decoded_size) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "mavo: unexpected tile output (type %u, width %u, size %llu; expected numeric width "
             "%u, size %llu)%s",
             static_cast<unsigned>(info.type), static_cast<unsigned>(info.fixedWidth),
             static_cast<unsigned long long>(info.decompressedByteSize), stream_width,
             static_cast<unsigned long long>(task.decoded_size), suffix);
    return record(first_error, k_task_decode);
  }

  if (task.direct_dst != nullptr) {
    if (via_scratch) std::memcpy(task.direct_dst, target, static_cast<size_t>(task.decoded_size));
  } else {
    copy_rect(task, spec, target);
  }
}

}  // namespace

bool Executor::run(const Plan& plan) const {
  status_code = 0;
  message.clear();
  if (plan.tasks.empty()) return true;

  std::atomic<int> first_error{0};
  if (pool != nullptr && plan.tasks.size() >= 2) {
    const RunContext context{&plan, &first_error};
    ThreadPool::Batch batch(pool);
    try {
      for (const TileTask& task : plan.tasks) {
        batch.submit([ctx = &context, t = &task] { run_task(*t, *ctx->plan, *ctx->first_error); });
      }
    } catch (...) {
      // Jobs already queued point into this frame: stop them early and let
      // them finish before the exception leaves.
      record(first_error, k_task_memory);
      batch.wait();
      status_code = first_error.load();
      throw;
    }
    batch.wait();
  } else {
    for (const TileTask& task : plan.tasks) {
      run_task(task, plan, first_error);
      if (first_error.load(std::memory_order_relaxed) != 0) break;
    }
  }
  status_code = first_error.load();
  return status_code == 0;
}

}  // namespace mavo
