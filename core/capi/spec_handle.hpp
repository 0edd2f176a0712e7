// The object behind the opaque C handle mavo_spec.
#pragma once

#include "core/format/header_blob.hpp"

struct mavo_spec {
  mavo::Header header;
};
