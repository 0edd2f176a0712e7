// Collects the GDAL messages raised on the calling thread while in scope.
#pragma once

#include <cpl_error.h>

#include <string>
#include <vector>

namespace mavo_test {

struct CplMessage {
  CPLErr cls;
  CPLErrorNum number;
  std::string text;
};

class CplCapture {
 public:
  CplCapture();
  ~CplCapture();
  CplCapture(const CplCapture&) = delete;
  CplCapture& operator=(const CplCapture&) = delete;

  std::vector<CplMessage> messages;
};

}  // namespace mavo_test
