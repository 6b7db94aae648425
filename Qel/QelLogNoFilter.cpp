/*
 * The same constant answer; QelLogger falls back on it when given no filter.
 */
#include "Qel/QelLogNoFilter.h"

bool QelLogNoFilter::filterAllowsMessage(std::string_view /*message*/, QelLogLevel /*level*/) {
  return true;
}
