#pragma once
// Decides whether a finished line may reach the writer.

#include <string_view>

#include "Qel/QelLogLevel.h"

class QelLogFilter {
 public:
  virtual ~QelLogFilter() = default;
  virtual bool filterAllowsMessage(std::string_view message, QelLogLevel level) = 0;
};
