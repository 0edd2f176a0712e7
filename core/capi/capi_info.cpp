// Version constants and the element-type table.
#include "core/capi/version.hpp"
#include "core/format/dtype.hpp"

namespace mavo {

// mavo_openzl_format_version returns this value, so C and C++ callers cannot disagree.
uint32_t openzl_format_version() { return 24; }

}  // namespace mavo

extern "C" {

MAVO_API int mavo_api_version(void) { return 1; }

MAVO_API const char* mavo_version_string(void) { return "0.12.0"; }

MAVO_API uint32_t mavo_openzl_format_version(void) { return mavo::openzl_format_version(); }

// The rows are lent, not copied, so the caller must not free them. A null out is allowed and
// yields just the count.
MAVO_API size_t mavo_dtype_table(const mavo_dtype_info** out) {
  size_t count = 0;
  const mavo_dtype_info* rows = mavo::dtype_table(&count);
  if (out != nullptr) *out = rows;
  return count;
}

}  // extern "C"
