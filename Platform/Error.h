#pragma once
// A failure of a platform call, with a description fit for a log line.

#include <string>

namespace platform {

struct Error {
  int code = 0;  // errno where one applies, otherwise a negative value of the layer's own
  std::string description;
};

// Describes errno `code` for an operation on `path`, e.g. `Could not remove "/x": Permission denied`; the
// path's line breaks are escaped as in any outside text in a log line.
Error errorFromErrno(int code, const char* action, const std::string& path);

}  // namespace platform
