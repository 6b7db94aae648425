/*
 * Answers true whatever the text or level, and keeps no state.
 */
#include "Qel/QelLogLevelFilter.h"

bool QelLogLevelFilter::filterAllowsMessage(std::string_view /*message*/, QelLogLevel /*level*/) {
  return true;
}
