#pragma once
// Told when a rotating writer has finished copying its files into another directory.

#include <optional>
#include <string>

#include "Platform/Error.h"

class QelCircularLoggerDelegate {
 public:
  virtual ~QelCircularLoggerDelegate() = default;
  // `error` is the failure of the last copy that failed, or absent when every copy succeeded.
  virtual void didSubmitDataToPath(const std::string& path, const std::optional<platform::Error>& error) = 0;
};
