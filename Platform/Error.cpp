#include "Platform/Error.h"

#include <cstring>

#include "Platform/LogText.h"

namespace platform {

Error errorFromErrno(int code, const char* action, const std::string& path) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* reason = strerror_r(code, buffer, sizeof buffer);
  return Error{code, std::string(action) + " \"" + escapeLineBreaks(path) + "\": " + reason};
}

}  // namespace platform
