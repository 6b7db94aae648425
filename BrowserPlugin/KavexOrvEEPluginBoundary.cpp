/*
 * Writes the system-log line with which both atBrowserBoundary forms record an exception they have
 * stopped.
 */
#include "BrowserPlugin/KavexOrvEEPluginBoundary.h"

#include "Platform/SystemLog.h"

namespace kavex_boundary {

void reportEscapedException(const char* operation, const char* reason) noexcept {
  platform::SystemLog::print("%s : stopped by an exception, reason : %s", operation, reason);
}

}  // namespace kavex_boundary
