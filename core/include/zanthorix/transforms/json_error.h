// The error shared by the JSON transforms: the reader's error, displayed as
// "invalid json: {message} at line L column C".
#pragma once

#include <string>

#include "zanthorix/json.h"

namespace zx {

struct InvalidJsonError {
  json::ParseError parse_error;
  std::string to_string() const { return "invalid json: " + parse_error.to_string(); }
};

}  // namespace zx
