#pragma once
// Named for the level; the threshold lives in the logger, so this filter lets every line through.

#include "Qel/QelLogFilter.h"

class QelLogLevelFilter : public QelLogFilter {
 public:
  bool filterAllowsMessage(std::string_view message, QelLogLevel level) override;
};
