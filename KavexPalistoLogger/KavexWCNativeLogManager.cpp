#include "KavexPalistoLogger/KavexWCNativeLogManager.h"

#include <memory>

#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "KavexPalistoLogger/KavexLogFormatter.h"
#include "Platform/FileSystem.h"
#include "Platform/ProcessLifetime.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "Qel/QelLogLevelFilter.h"
#include "Qel/QelLogger.h"

namespace {

struct SharedFileLogging {
  std::shared_ptr<QelLogger> qelLogger;
  std::shared_ptr<KavexCyclicWriter> aCyclicWriter;
};

// Kept until exit (released only by an unloaded module): lines logged then (a host's exit handler, a thread
// still logging) still reach the shared logger and its file. Only destroyLogger lets them go.
SharedFileLogging& shared() {
  static SharedFileLogging& logging = *platform::keepUntilExit(new SharedFileLogging());
  return logging;
}

// An internal assertion that must not end the host process: the plug-in lives inside the browser.
void reportAssertionFailure(const char* function, int line, const std::string& description) {
  platform::SystemLog::print("*** Assertion failure in %s, %s:%d: %@", function,
                             "KavexWCNativeLogManager.cpp", line, description);
}

constexpr const char* kCreateLoggerName =
    "+[KavexWCNativeLogManager createLogger:sizeOfLogs:numOfLogs:nameFormat:]";

}  // namespace

void KavexWCNativeLogManager::createLogger(const std::optional<std::string>& path, std::int32_t sizeOfLogs,
                                           std::int32_t numOfLogs, const std::string& nameFormat,
                                           KavexCyclicWriter::FileChoice fileChoice) {
  auto& [qelLogger, aCyclicWriter] = shared();
  if (qelLogger) return;
  if (!path || path->empty()) {
    reportAssertionFailure(kCreateLoggerName, __LINE__, "There is no log directory path.");
    return;
  }
  // The log holds what pages and participants said: its folder is the user's alone, also when found wider.
  if (platform::itemKind(*path) == platform::ItemKind::None) {
    if (auto error = platform::createDirectory(*path, true, platform::kPrivateDirectoryMode)) {
      reportAssertionFailure(kCreateLoggerName, __LINE__, error->description);
      return;
    }
  } else if (auto error = platform::restrictDirectoryToOwner(*path)) {
    platform::SystemLog::print("%@", error->description);
  }
  aCyclicWriter = std::make_shared<KavexCyclicWriter>(*path, sizeOfLogs, numOfLogs, nameFormat, fileChoice);
  auto formatter = std::make_shared<KavexLogFormatter>();
  if (platform::UserDefaults* defaults = platform::UserDefaults::standard()) {
    defaults->setBoolForKey("QelVerboseLogging", true);
    defaults->synchronize();
  }
  auto filter = std::make_shared<QelLogLevelFilter>();
  qelLogger = QelLogger::loggerWithWriter(aCyclicWriter, std::move(formatter), std::move(filter));
}

std::optional<std::string> KavexWCNativeLogManager::logPath() {
  const auto& aCyclicWriter = shared().aCyclicWriter;
  if (!aCyclicWriter) return std::nullopt;
  return aCyclicWriter->logPath();
}

void KavexWCNativeLogManager::destroyLogger() {
  auto& [qelLogger, aCyclicWriter] = shared();
  if (!qelLogger) return;
  qelLogger.reset();
  aCyclicWriter.reset();
}
