#include "Platform/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace platform {

ssize_t extendedAttributeSize(const std::string& path, const std::string& name) {
  return ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
}

std::optional<Error> removeExtendedAttribute(const std::string& path, const std::string& name) {
  if (::lremovexattr(path.c_str(), name.c_str()) == 0) return std::nullopt;
  const int code = errno;
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  return Error{code, strerror_r(code, buffer, sizeof buffer)};
}

}  // namespace platform
