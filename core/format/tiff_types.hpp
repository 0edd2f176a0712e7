// Element sizes of the TIFF field types that a container file may use.
#pragma once

#include <cstdint>

namespace mavo {

// TIFF's types 1 to 12 and BigTIFF's 16 to 18; 0 for one that makes a tag
// unreadable.
constexpr uint64_t tiff_type_size(uint16_t type) noexcept {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
      return 8;
    default:
      return 0;
  }
}

}  // namespace mavo
