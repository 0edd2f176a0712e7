#include "core/read/executor.hpp"

#include <cpl_error.h>
#include <openzl/openzl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "tolvi.h"

namespace mavo {
namespace {

// A byte buffer that only grows. Growing leaves the new bytes unset: each
// task writes what it reads back, so zero-filling would only cost time and
// touch memory that a task may never use.
class Scratch {
 public:
  uint8_t* data() noexcept { return bytes_.get(); }

  // False when memory runs out. The contents do not survive growth.
  bool grow(uint64_t size) noexcept {
    if (size <= capacity_) return true;
    if (size > std::numeric_limits<size_t>::max()) return false;
    bytes_.reset();
    capacity_ = 0;
    try {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return false;
    }
    capacity_ = size;
    return true;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint64_t capacity_ = 0;
};

// Per-thread decoding state, built by the thread's first tile.
struct WorkerState {
  ZL_DCtx* dctx = nullptr;
  Scratch compressed_scratch;
  Scratch tile_scratch;

  WorkerState() noexcept : dctx(ZL_DCtx_create()) {
    // A half-registered context would decode some custom frames and not
    // others: keep none.
    if (dctx != nullptr && ZL_isError(tolvi_register_decoders(dctx))) {
      ZL_DCtx_free(dctx);
      dctx = nullptr;
    }
    // Keep the streams' memory between frames: the default arena gives it
    // back after every frame, and faulting it in again costs a tile's read
    // up to half its time. Without it the default arena still decodes.
    if (dctx != nullptr) (void)ZL_DCtx_setStreamArena(dctx, ZL_DataArenaType_stack);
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

// The run's first failure. Only the task whose code is recorded first
// writes text and number; the run reads them after its tasks have ended.
struct FirstFailure {
  std::atomic<int> code{0};
  std::string text;
  int number = CPLE_None;
};

// What a pooled job needs besides its task; one pointer keeps the job small.
struct RunContext {
  const Plan* plan;
  FirstFailure* first;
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

bool record(std::atomic<int>& code, int value) noexcept {
  int expected = 0;
  return code.compare_exchange_strong(expected, value);
}

// The same text that CPLError formats; left empty when memory runs out.
void format_into(std::string& out, const char* format, va_list args) noexcept {
  va_list sizing;
  va_copy(sizing, args);
  const int n = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (n < 0) return;
  try {
    out.resize(static_cast<size_t>(n));
  } catch (const std::exception&) {
    out.clear();
    return;
  }
  std::vsnprintf(out.data(), out.size() + 1, format, args);
}

// Raises a task failure on this thread, then records its code; the first
// failure recorded also keeps its message for the caller of the run.
[[gnu::format(printf, 4, 5)]] void fail(FirstFailure& first, int code, CPLErrorNum number,
                                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list kept;
  va_copy(kept, args);
  CPLErrorV(CE_Failure, number, format, args);
  va_end(args);
  if (record(first.code, code)) {
    first.number = number;
    format_into(first.text, format, kept);
  }
  va_end(kept);
}

void fail_unexpected(FirstFailure& first, unsigned type, unsigned width, uint64_t size,
                     unsigned expected_width, uint64_t expected_size, const char* suffix) {
  fail(first, k_task_decode, CPLE_AppDefined,
       "mavo: unexpected tile output (type %u, width %u, size %llu; expected numeric width %u, "
       "size %llu)%s",
       type, width, static_cast<unsigned long long>(size), expected_width,
       static_cast<unsigned long long>(expected_size), suffix);
}

struct Announced {
  ZL_Type type;
  uint64_t size;
};

enum class HeaderCheck { matches, differs, unreadable };

// Compares what a frame's header announces with what the task expects,
// before anything is decoded or grown. A single output's type and size come
// from a few header bytes; only a frame that fails that check goes through
// OpenZL's full header parser (the decoder's own, checksum included), so a
// frame is refused as different only when that parser agrees.
HeaderCheck check_header(const uint8_t* frame, size_t size, uint64_t expected,
                         Announced* announced) noexcept {
  if (frame_announces(frame, size, expected)) return HeaderCheck::matches;
  ZL_FrameInfo* info = ZL_FrameInfo_create(frame, size);
  if (info == nullptr) return HeaderCheck::unreadable;
  HeaderCheck verdict = HeaderCheck::unreadable;
  const ZL_Report outputs = ZL_FrameInfo_getNumOutputs(info);
  const ZL_Report out_type = ZL_FrameInfo_getOutputType(info, 0);
  const ZL_Report out_size = ZL_FrameInfo_getDecompressedSize(info, 0);
  // A frame of several outputs is the decoder's to refuse.
  if (!ZL_isError(outputs) && ZL_validResult(outputs) == 1 && !ZL_isError(out_type) &&
      !ZL_isError(out_size)) {
    announced->type = static_cast<ZL_Type>(ZL_validResult(out_type));
    announced->size = ZL_validResult(out_size);
    verdict = announced->type == ZL_Type_numeric && announced->size == expected
                  ? HeaderCheck::matches
                  : HeaderCheck::differs;
  }
  ZL_FrameInfo_free(info);
  return verdict;
}

// OpenZL refuses numeric output at an address misaligned for its width.
bool aligned_for(const uint8_t* p, unsigned width) {
  const uintptr_t a = width >= 8 ? 8 : width;
  return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
}

void run_task(const TileTask& task, const Plan& plan, FirstFailure& first) {
  if (first.code.load(std::memory_order_relaxed) != 0) return;

  char suffix[24] = "";
  if (task.image_number != 0)
    std::snprintf(suffix, sizeof suffix, " (image %u)", task.image_number);

  WorkerState& ws = worker_state();
  if (ws.dctx == nullptr) {
    return fail(first, k_task_memory, CPLE_OutOfMemory,
                "mavo: could not allocate OpenZL decompression context");
  }
  if (!ws.compressed_scratch.grow(task.compressed_size)) {
    return fail(first, k_task_memory, CPLE_OutOfMemory,
                "mavo: out of memory growing compressed scratch");
  }
  uint8_t* frame = ws.compressed_scratch.data();
  const size_t got = task.reader->read(task.file_offset, task.compressed_size, frame);
  if (got != task.compressed_size) {
    return fail(first, k_task_short_read, CPLE_FileIO, "mavo: short read at %llu: %llu of %llu%s",
                static_cast<unsigned long long>(task.file_offset),
                static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(task.compressed_size), suffix);
  }

  const TileSpec& spec = plan.tile_spec;
  const unsigned width = spec.bytes_per_sample;
  // OpenZL's numeric streams are at most 8 bytes wide: a 16-byte sample
  // (cfloat64) travels as its two 8-byte parts.
  const unsigned stream_width = width > 8 ? 8 : width;

  Announced announced{};
  const HeaderCheck header =
      check_header(frame, task.compressed_size, task.decoded_size, &announced);
  if (header == HeaderCheck::differs) {
    // Before decoding only a serial output's width is known.
    const unsigned announced_width = announced.type == ZL_Type_serial ? 1 : 0;
    return fail_unexpected(first, static_cast<unsigned>(announced.type), announced_width,
                           announced.size, stream_width, task.decoded_size, suffix);
  }

  uint8_t* target = task.direct_dst;
  size_t capacity = static_cast<size_t>(task.decoded_size);
  uint8_t no_room = 0;
  // A misaligned direct destination decodes through the scratch tile and is
  // copied whole afterwards.
  const bool via_scratch = target == nullptr || !aligned_for(target, stream_width);
  if (via_scratch && header == HeaderCheck::unreadable) {
    // The decoder parses the header as the check did and fails before it
    // writes: let it say why, without growing the scratch for a tile that
    // never comes.
    target = &no_room;
    capacity = 0;
  } else if (via_scratch) {
    // Room for this task's own (cropped) tile only: that is all it receives.
    if (!ws.tile_scratch.grow(task.decoded_size)) {
      return fail(first, k_task_memory, CPLE_OutOfMemory,
                  "mavo: out of memory growing tile scratch");
    }
    target = ws.tile_scratch.data();
  }

  ZL_OutputInfo info{};
  const ZL_Report r =
      ZL_DCtx_decompressTyped(ws.dctx, &info, target, capacity, frame, task.compressed_size);
  if (ZL_isError(r)) {
    // A corrupt frame can make OpenZL size its streams far beyond any tile;
    // a kept arena would hold that size for every later frame of the thread.
    struct FreshArena {
      ZL_DCtx* dctx;
      ~FreshArena() { (void)ZL_DCtx_setStreamArena(dctx, ZL_DataArenaType_stack); }
    } fresh{ws.dctx};
    const char* context = ZL_DCtx_getErrorContextString(ws.dctx, r);
    if (context == nullptr) context = "";
    unsigned long ctid = 0;
    if (missing_custom_codec(context, &ctid)) {
      const bool ours = ctid <= std::numeric_limits<uint32_t>::max() &&
                        tolvi_owns_ctid(static_cast<uint32_t>(ctid)) != 0;
      return fail(
          first, k_task_missing_codec, CPLE_NotSupported, "mavo: file uses %s (CTid %lu)%s",
          ours ? "a tolvi codec this build lacks, update tolvi" : "an unknown OpenZL custom codec",
          ctid, suffix);
    }
    return fail(first, k_task_decode, CPLE_AppDefined, "mavo: OpenZL decode failed: %s%s", context,
                suffix);
  }
  if (info.type != ZL_Type_numeric || info.fixedWidth != stream_width ||
      info.decompressedByteSize != task.decoded_size) {
    return fail_unexpected(first, static_cast<unsigned>(info.type),
                           static_cast<unsigned>(info.fixedWidth), info.decompressedByteSize,
                           stream_width, task.decoded_size, suffix);
  }

  if (task.direct_dst != nullptr) {
    if (via_scratch) std::memcpy(task.direct_dst, target, static_cast<size_t>(task.decoded_size));
  } else {
    copy_rect(task, spec, target);
  }
}

}  // namespace

bool frame_announces(const uint8_t* frame, size_t size, uint64_t decoded_size) noexcept {
  ZL_Type type = ZL_Type_serial;
  const ZL_Report bytes = ZL_getDecompressedSize(frame, size);
  return !ZL_isError(bytes) && ZL_validResult(bytes) == decoded_size &&
         !ZL_isError(ZL_getOutputType(&type, frame, size)) && type == ZL_Type_numeric;
}

bool Executor::run(const Plan& plan) const {
  status_code = 0;
  message.clear();
  failure.clear();
  failure_number = 0;
  ran_on_pool = false;
  if (plan.tasks.empty()) return true;

  FirstFailure first;
  // Called once every task this run started has ended.
  auto settle = [&] {
    status_code = first.code.load();
    if (status_code != 0) {
      failure = std::move(first.text);
      failure_number = first.number;
    }
  };
  if (pool != nullptr && plan.tasks.size() >= 2) {
    ran_on_pool = true;
    const RunContext context{&plan, &first};
    ThreadPool::Batch batch(pool);
    try {
      for (const TileTask& task : plan.tasks) {
        batch.submit([ctx = &context, t = &task] { run_task(*t, *ctx->plan, *ctx->first); });
      }
    } catch (...) {
      // Jobs already queued point into this frame: stop them early and let
      // them finish before the exception leaves.
      record(first.code, k_task_memory);
      batch.wait();
      settle();
      throw;
    }
    batch.wait();
  } else {
    for (const TileTask& task : plan.tasks) {
      run_task(task, plan, first);
      if (first.code.load(std::memory_order_relaxed) != 0) break;
    }
  }
  settle();
  return status_code == 0;
}

}  // namespace mavo
