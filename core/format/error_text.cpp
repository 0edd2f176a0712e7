#include "core/format/error_text.hpp"

#include <cstdarg>
#include <cstdio>

namespace mavo {

std::string err(const char* fmt, ...) {
  char buf[256];
  buf[0] = '\0';  // stays a text even if formatting fails
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return std::string(buf);
}

}  // namespace mavo
