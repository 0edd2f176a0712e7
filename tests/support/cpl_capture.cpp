/*
 * Pushes a GDAL error handler with the object as its user data and pops it on destruction, so
 * captures must end innermost first.
 */
#include "support/cpl_capture.hpp"

namespace mavo_test {
namespace {

void CPL_STDCALL collect(CPLErr cls, CPLErrorNum number, const char* text) {
  auto* self = static_cast<CplCapture*>(CPLGetErrorHandlerUserData());
  self->messages.push_back({cls, number, text != nullptr ? text : ""});
}

}  // namespace

CplCapture::CplCapture() { CPLPushErrorHandlerEx(collect, this); }

CplCapture::~CplCapture() { CPLPopErrorHandler(); }

}  // namespace mavo_test
