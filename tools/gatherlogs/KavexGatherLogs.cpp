// kavex-gather-logs [FOLDER]: copies the plug-in's log files into a new folder for a support request (by
// default "~/Kavex Palisto logs <date time>"). The copy is the rotating writer's own, so a file that cannot
// be copied is reported to the system log (standard error) as the writer reports it, and the rest still come.
// Exit status: 0 when every file was copied, 1 when one was not, 2 on a usage error or no log folder.

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "KavexPalistoLogger/QelCircularLoggerDelegate.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"

namespace {

// The plug-in's own name format (BrowserPlugin/KavexOrvEEPluginController.cpp) adopts the same files. The
// count is not the plug-in's: a writer trims the folder to its count as it starts, and gathering must take
// every file and delete none (two browser processes can leave more than the plug-in keeps).
constexpr std::int32_t kLogFileSize = 1048576;
constexpr std::int32_t kEveryLogFile = std::numeric_limits<std::int32_t>::max();
constexpr const char* kLogNameFormat = "EventEntryApp_%@_.log";

class Outcome final : public QelCircularLoggerDelegate {
 public:
  void didSubmitDataToPath(const std::string& path, const std::optional<platform::Error>& error) override {
    told = true;
    failure = error;
    destination = path;
  }
  bool told = false;
  std::optional<platform::Error> failure;
  std::string destination;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    (void)std::fprintf(stderr, "usage: %s [FOLDER]\n", argv[0]);
    return 2;
  }
  const std::optional<std::string> logs = PimCommonServices::pathToKavexPalistoLogDirectory();
  if (!logs || platform::contentsOfDirectory(*logs) == std::nullopt) {
    (void)std::fprintf(stderr, "kavex-gather-logs: no log folder at %s\n", logs ? logs->c_str() : "(none)");
    return 2;
  }
  const std::string destination =
      argc == 2 ? std::string(argv[1])
                : platform::homeDirectory() + "/Kavex Palisto logs " +
                      KavexCyclicWriter::formatedDateAndTimeFromNSDate(platform::Clock::now());
  // The copies hold what the log holds: a folder made here is the user's alone, as the log's own folder is.
  if (const std::optional<platform::Error> error =
          platform::createDirectory(destination, true, platform::kPrivateDirectoryMode)) {
    (void)std::fprintf(stderr, "kavex-gather-logs: %s\n", error->description.c_str());
    return 2;
  }

  // A writer of its own on the folder adopts the files there; it opens none until a line comes, and none
  // does.
  KavexCyclicWriter writer(*logs, kLogFileSize, kEveryLogFile, kLogNameFormat);
  Outcome outcome;
  writer.setDelegate(&outcome);
  writer.submitToPath(destination);
  if (!outcome.told) {
    (void)std::fprintf(stderr, "kavex-gather-logs: the log writer was busy; try again\n");
    return 1;
  }
  (void)std::printf("%zu log file%s from %s\ncopied to %s\n", writer.fileNames().size(),
                    writer.fileNames().size() == 1 ? "" : "s", logs->c_str(), outcome.destination.c_str());
  if (outcome.failure) {
    (void)std::printf("not all could be copied: %s\n", outcome.failure->description.c_str());
    return 1;
  }
  return 0;
}
