#pragma once
// Builds, once per process, the file logger through which the plug-in logs: a rotating writer, the product's
// line formatter and the level filter, joined in the shared logger.

#include <cstdint>
#include <optional>
#include <string>

#include "KavexPalistoLogger/KavexCyclicWriter.h"

class KavexWCNativeLogManager {
 public:
  KavexWCNativeLogManager() = delete;

  // Later calls are ignored while the logger exists. A missing directory is created with its parents; when
  // that fails, the failure is reported and no logger is built, so a later call tries again. `fileChoice`
  // says where the process's lines go: a file of its own, or the newest file while it has room.
  static void createLogger(
      const std::optional<std::string>& path, std::int32_t sizeOfLogs, std::int32_t numOfLogs,
      const std::string& nameFormat,
      KavexCyclicWriter::FileChoice fileChoice = KavexCyclicWriter::FileChoice::newFilePerProcess);
  static std::optional<std::string> logPath();
  static void destroyLogger();
};
