// The cost of one log line through the whole chain (facade, shared logger, line formatter, rotating writer,
// file) against the floor of one write(2) of the same bytes, and against a flushed rotating sink of spdlog;
// the cost of a line that the threshold stops; the cost of the writer's per-line check that its file was not
// deleted (write plus the link-count query against the write alone, and against write plus a whole fstat,
// the check it replaced); and the cost of starting a new file in a full folder.

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"
#include "Qel/QelLogger.h"
#include "bench/RatioReporter.h"

namespace {

std::string gRoot;
constexpr const char* kFormat = "EventEntryApp_%@_.log";

// 71 bytes of time stamp, tag and origin + 49 of message + the line feed = 121 bytes.
const std::optional<std::string> kMessage = std::string("startParticipant : launchFile written, pid 12345");
const std::string kLine =
    "2026-12-22 10:11:12.345 INFO  +[KavexOrvEEPluginLogger printLogInfo:] " + *kMessage + "\n";

std::string directory(const char* name) {
  const std::string path = gRoot + "/" + name;
  platform::removeItem(path);
  platform::createDirectory(path, true);
  return path;
}

void setThreshold(int threshold) {
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  platform::writeFileAtomically(defaults->path(),
                                "[Defaults]\nPimLogLevel=" + std::to_string(threshold) + "\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (defaults->integerForKey("PimLogLevel") != threshold && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One write(2) of the line per iteration on an O_APPEND file of its own (`name`/`name`.log), each after
// `beforeWrite`: nothing for the floor, or a check the rotating writer makes to notice a deleted file.
template <typename BeforeWrite>
void writeAppendAfter(benchmark::State& state, const char* name, BeforeWrite beforeWrite) {
  const int fd = ::open((directory(name) + "/" + name + ".log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  for (auto _ : state) {
    beforeWrite(fd);
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

void BM_Floor_WriteAppend(benchmark::State& state) {
  writeAppendAfter(state, "floor", [](int) {});
}

// What the rotating writer adds to each line to notice a file deleted under it.
void BM_Floor_WriteAppendAndLinkCheck(benchmark::State& state) {
  writeAppendAfter(state, "checked", [](int fd) { benchmark::DoNotOptimize(platform::hasName(fd)); });
}

// The same check made with a whole fstat.
void BM_Floor_WriteAppendAndFstat(benchmark::State& state) {
  writeAppendAfter(state, "fstat", [](int fd) {
    struct stat status {};
    benchmark::DoNotOptimize(::fstat(fd, &status));
    benchmark::DoNotOptimize(status.st_nlink);
  });
}

// The file logger as the first plug-in instance builds it, with the facade switched on, for one benchmark.
class PluginFileLogging {
 public:
  PluginFileLogging(const char* folder, int threshold) {
    setThreshold(threshold);
    KavexWCNativeLogManager::createLogger(directory(folder), 1048576, 30, kFormat);
    KavexOrvEEPluginLogger::initWithUsageType(true);
  }
  ~PluginFileLogging() {
    KavexOrvEEPluginLogger::initWithUsageType(false);
    KavexWCNativeLogManager::destroyLogger();
    setThreshold(0);
  }
  PluginFileLogging(const PluginFileLogging&) = delete;
  PluginFileLogging& operator=(const PluginFileLogging&) = delete;
};

void BM_Chain_FacadeToFile(benchmark::State& state) {
  const PluginFileLogging logging("chain", 0);
  for (auto _ : state) KavexOrvEEPluginLogger::printLogInfo(kMessage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

void BM_Spdlog_RotatingFlushed(benchmark::State& state) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(directory("spdlog") + "/spdlog.log",
                                                                     1048576, 30);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("%Y-%m-%d %H:%M:%S.%e %-5l +[KavexOrvEEPluginLogger printLogInfo:] %v");
  logger.flush_on(spdlog::level::trace);
  for (auto _ : state) logger.info("{}", *kMessage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

void BM_Chain_StoppedByThreshold(benchmark::State& state) {
  const PluginFileLogging logging("stopped", 4);
  for (auto _ : state) KavexOrvEEPluginLogger::printLogInfo(kMessage);
}

std::string oldName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "EventEntryApp_2014-03-%02d 14.05.09_.log", index);
  return name;
}

// Each iteration starts from a folder of 30 files; only the new file's start is timed.
void BM_NewFile_FullFolder(benchmark::State& state) {
  const std::string logs = directory("rotation");
  for (int i = 1; i <= 30; ++i) platform::writeFileAtomically(logs + "/" + oldName(i), "old\n");
  // The writer reports to the system log; keep that out of the terminal, not out of the measurement.
  const int savedStderr = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDERR_FILENO);
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = std::make_unique<KavexCyclicWriter>(logs, 1048576, 30, kFormat);
    state.ResumeTiming();
    writer->startNewLogFile();
    state.PauseTiming();
    const std::string fresh = logs + "/" + writer->fileNames().back();
    writer.reset();
    ::unlink(fresh.c_str());
    platform::writeFileAtomically(logs + "/" + oldName(1), "old\n");
    state.ResumeTiming();
  }
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(devNull);
}

void BM_NewFile_BareOpenUnlink(benchmark::State& state) {
  const std::string logs = directory("bare-rotation");
  for (int i = 1; i <= 30; ++i) platform::writeFileAtomically(logs + "/" + oldName(i), "old\n");
  const std::string fresh = logs + "/EventEntryApp_2026-12-22 10.11.12_.log";
  const std::string oldest = logs + "/" + oldName(1);
  for (auto _ : state) {
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
    ::unlink(oldest.c_str());
    state.PauseTiming();
    ::close(fd);
    ::unlink(fresh.c_str());
    platform::writeFileAtomically(oldest, "old\n");
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Floor_WriteAppend);
BENCHMARK(BM_Floor_WriteAppendAndLinkCheck);
BENCHMARK(BM_Floor_WriteAppendAndFstat);
BENCHMARK(BM_Chain_FacadeToFile);
BENCHMARK(BM_Spdlog_RotatingFlushed);
BENCHMARK(BM_Chain_StoppedByThreshold);
BENCHMARK(BM_NewFile_FullFolder);
BENCHMARK(BM_NewFile_BareOpenUnlink);

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kavex-bench-XXXXXX";
  gRoot = ::mkdtemp(pattern);
  setenv("HOME", gRoot.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (gRoot + "/config").c_str(), 1);
  // Interleaved repetitions by default: the page cache's write-back of one case must not land on another.
  std::vector<char*> arguments(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=9";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char reportAggregates[] = "--benchmark_report_aggregates_only=true";
  if (argc == 1) arguments.insert(arguments.end(), {repetitions, interleaving, reportAggregates});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  kavex::bench::RatioReporter reporter({{"BM_Floor_WriteAppendAndLinkCheck", "BM_Floor_WriteAppend"},
                                        {"BM_Floor_WriteAppendAndLinkCheck", "BM_Floor_WriteAppendAndFstat"},
                                        {"BM_Chain_FacadeToFile", "BM_Floor_WriteAppend"},
                                        {"BM_Chain_FacadeToFile", "BM_Spdlog_RotatingFlushed"},
                                        {"BM_NewFile_FullFolder", "BM_NewFile_BareOpenUnlink"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  platform::removeItem(gRoot);
  return 0;
}
