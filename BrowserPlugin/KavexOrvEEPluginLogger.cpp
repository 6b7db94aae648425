#include "BrowserPlugin/KavexOrvEEPluginLogger.h"

#include "Platform/SystemLog.h"
#include "Qel/QelLogger.h"

namespace {

bool useKavexLog = false;

enum class PrintLevel { Trace, Info, Error };

void print(PrintLevel level, const std::optional<std::string>& text) {
  if (!useKavexLog) {
    platform::SystemLog::print("%@", text);
    return;
  }
  QelLogger* logger = QelLogger::sharedLogger();
  if (logger == nullptr) return;
  switch (level) {
    case PrintLevel::Trace:
      logger->logFuncTrace("+[KavexOrvEEPluginLogger printLogTrace:]", "%@", text);
      break;
    case PrintLevel::Info:
      logger->logFuncInfo("+[KavexOrvEEPluginLogger printLogInfo:]", "%@", text);
      break;
    case PrintLevel::Error:
      logger->logFuncError("+[KavexOrvEEPluginLogger printLogError:]", "%@", text);
      break;
  }
}

}  // namespace

void KavexOrvEEPluginLogger::initWithUsageType(bool usageType) { useKavexLog = usageType; }

void KavexOrvEEPluginLogger::printLogTrace(const std::optional<std::string>& text) { print(PrintLevel::Trace, text); }

void KavexOrvEEPluginLogger::printLogInfo(const std::optional<std::string>& text) { print(PrintLevel::Info, text); }

void KavexOrvEEPluginLogger::printLogError(const std::optional<std::string>& text) { print(PrintLevel::Error, text); }
