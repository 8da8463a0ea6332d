// How release documents are read: exactly one JSON value, nothing but white
// space after it.
#pragma once

#include <string_view>

#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::runtimerelease {

struct OneValue {
  rawjson::Value value;
  // The value's own bytes, without the white space around them.
  std::string_view text;
};

// The value of bytes; a second value or stray characters after it fail with
// "trailing JSON data", a reading failure with the reader's description.
errs::Result<OneValue> readOneValue(std::string_view bytes);

}  // namespace halyx::runtimerelease
