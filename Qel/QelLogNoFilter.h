#pragma once
// Lets every line through.

#include "Qel/QelLogFilter.h"

class QelLogNoFilter : public QelLogFilter {
 public:
  bool filterAllowsMessage(std::string_view message, QelLogLevel level) override;
};
