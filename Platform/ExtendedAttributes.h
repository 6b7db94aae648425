#pragma once
// Extended attributes of one file-system object itself: a symbolic link's own attributes, never its
// target's.

#include <sys/types.h>

#include <optional>
#include <string>

#include "Platform/Error.h"

namespace platform {

// The value's size in bytes; 0 for an empty value, -1 when there is none or it cannot be read.
ssize_t extendedAttributeSize(const std::string& path, const std::string& name);

// Answers the failure, whose description is the system's text for its error number, or nothing.
std::optional<Error> removeExtendedAttribute(const std::string& path, const std::string& name);

}  // namespace platform
