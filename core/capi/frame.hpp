// The frame shared by every status-returning C function: the per-thread
// last error, the GDAL handler that feeds it during a call, the exception
// policy and the rule by which a failed read keeps a captured message.
#pragma once

#include <new>
#include <stdexcept>
#include <string_view>

#include "core/capi/mavo.h"

namespace mavo_capi {

// Replaces the calling thread's last error; empties it when the copy cannot
// be made. Never throws.
void set_error(std::string_view text) noexcept;

// Steps 1, 2 and 5 of every status-returning call: empties the last error and
// routes GDAL failure messages raised on this thread into it until the end of
// the scope.
class Frame {
 public:
  Frame() noexcept;
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Stores the function's own text (replacing any captured one).
  int fail(int status, std::string_view text) noexcept {
    set_error(text);
    return status;
  }
};

// A failed window or stack read: a message captured during the call stays;
// otherwise the read's own text, or the missing-codec text for status 7.
int read_failed(int status, std::string_view own_text) noexcept;

// The exception policy of the functions that compile layouts, parse blobs
// and read.
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_error("allocation failed");
    return MAVO_ERR_MEMORY;
  } catch (const std::exception& e) {
    set_error(e.what());
    return MAVO_ERR_INTERNAL;
  } catch (...) {
    set_error("unknown exception");
    return MAVO_ERR_INTERNAL;
  }
}

}  // namespace mavo_capi
