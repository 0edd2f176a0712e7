// The printf-style error texts of the indexer and the writer.
#pragma once

#include <string>

namespace mavo {

// Formatted into 256 bytes: a longer text is cut to its first 255 characters.
std::string err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mavo
