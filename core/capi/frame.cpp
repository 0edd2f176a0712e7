/*
 * Keeps one error text per thread. While a Frame is alive, failures that GDAL reports on its
 * thread overwrite that text, and a failed read falls back to its own text only when nothing was
 * captured.
 */
#include "core/capi/frame.hpp"

#include <cpl_error.h>

#include <cstdlib>
#include <string>

namespace mavo_capi {
namespace {

thread_local std::string g_last_error;

void CPL_STDCALL capture_cpl(CPLErr cls, CPLErrorNum /*number*/, const char* message) {
  if ((cls == CE_Failure || cls == CE_Fatal) && message != nullptr) set_error(message);
}

}  // namespace

void set_error(std::string_view text) noexcept {
  try {
    g_last_error.assign(text);
  } catch (...) {
    // Empty makes mavo_last_error return null, so a failed copy leaves no stale message behind.
    g_last_error.clear();
  }
}

Frame::Frame() noexcept {
  g_last_error.clear();
  CPLPushErrorHandler(capture_cpl);
}

Frame::~Frame() { CPLPopErrorHandler(); }

int read_failed(int status, std::string_view own_text) noexcept {
  if (g_last_error.empty()) {
    set_error(status == MAVO_ERR_UNSUPPORTED
                  ? "file uses a custom OpenZL codec this reader has not registered"
                  : own_text);
  }
  return status;
}

}  // namespace mavo_capi

extern "C" {

MAVO_API const char* mavo_last_error(void) {
  const std::string& e = mavo_capi::g_last_error;
  return e.empty() ? nullptr : e.c_str();
}

MAVO_API void mavo_clear_error(void) { mavo_capi::g_last_error.clear(); }

MAVO_API void mavo_free(void* p) { std::free(p); }

}  // extern "C"
