// The cost of one log line through the whole chain (facade, shared logger, line formatter, rotating writer,
// file) against the floor of one write(2) of the same bytes, and against a flushed rotating sink of spdlog;
// the rotating writer alone with finished lines against the same floor; the throughput of 4 and 8 threads
// logging through the chain against as many threads doing bare writes; the cost of a line that the
// threshold stops; the cost of the per-line check that a writer makes where the kernel refuses it a folder
// watch (write plus the link-count query against the write alone, and against write plus a whole fstat);
// the cost of starting a new file in a full folder against a bare open and unlink, alone and after others
// changed the folder; and how soon the writer learns that its file was deleted, against a bare inotify watch.
//
// The floors, each the least the case must do, run in the same process, interleaved with it, and are named
// BM_*_Floor_*:
// - BM_Line_Floor_OneWrite: one write(2) of the finished line's 121 bytes, line feed included, on an O_APPEND
//   file of its own, through the C library: what every accepted line must cost at least. Every case runs
//   in a process with a second thread, as a writer's always is.
// - BM_Line_Floor_OneWriteSystemCall: the same write(2) made as the system call itself, as the writer makes
//   it, without the C library's cancellation point around it.
// - BM_Threads_Floor_OneWriteEach: that write from each of 4 or 8 threads at once, on one O_APPEND
//   descriptor that they share, as the writer's threads share its file.
// - BM_NewFile_Floor_NoWatch: the file operations of a new file in a full folder, bare: the file written
//   until then closed, the new one made under a name of its own (open with O_CREAT | O_EXCL) and the oldest
//   of 30 unlinked, as the writer's rotation does them. It has no folder watch, no system-log lines and no
//   list to keep.
// - BM_NewFile_Floor_WatchNobodyWaitsOn: the same operations under a bare inotify watch on the folder, whose
//   notices no thread waits for (they are read between iterations): the least a writer that learns of
//   others' changes from the kernel can pay, since the writer takes its own notices out of its thread's
//   wait in the same way.
// - BM_Deletion_Floor_BareWatch: an inotify watch on a folder read by a thread of its own, from the unlink
//   until that thread has the notice.

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"
#include "Qel/QelLogger.h"
#include "bench/RatioReporter.h"
#include "tests/support/ProcessTimeZone.h"

namespace {

std::string gRoot;
constexpr const char* kFormat = "EventEntryApp_%@_.log";
// The line cases' size limit, which no repetition reaches: at a million lines a second the product's 1 MiB
// fills within its second, and the rest of the second's lines would be left out, not written. A new file
// is timed on its own.
constexpr std::int32_t kLineCaseLimit = 1 << 30;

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

void BM_Line_Floor_OneWrite(benchmark::State& state) {
  writeAppendAfter(state, "floor", [](int) {});
}

void BM_Line_Floor_OneWriteSystemCall(benchmark::State& state) {
  const int fd = ::open((directory("syscall-floor") + "/floor.log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_write, fd, kLine.data(), kLine.size()));
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

// What the rotating writer adds to each line to notice a file deleted under it where it has no folder watch.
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
    KavexWCNativeLogManager::createLogger(directory(folder), kLineCaseLimit, 30, kFormat);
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
                                                                     kLineCaseLimit, 30);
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

// Threads logging at once through the one file logger, as the plug-in's and its host's threads may: the
// throughput of them all (Google Benchmark reports the wall time per line of all the threads together).
void BM_Threads_Chain(benchmark::State& state) {
  std::optional<PluginFileLogging> logging;
  if (state.thread_index() == 0) logging.emplace("threads", 0);  // before the loop's start, which all await
  for (auto _ : state) KavexOrvEEPluginLogger::printLogInfo(kMessage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

int gSharedDescriptor = -1;

void BM_Threads_Floor_OneWriteEach(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gSharedDescriptor = ::open((directory("threads-floor") + "/floor.log").c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  for (auto _ : state) benchmark::DoNotOptimize(::write(gSharedDescriptor, kLine.data(), kLine.size()));
  if (state.thread_index() == 0) ::close(gSharedDescriptor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

std::string oldName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "EventEntryApp_2014-03-%02d 14.05.09_.log", index);
  return name;
}

void writeOldFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  benchmark::DoNotOptimize(::write(fd, "old\n", 4));
  ::close(fd);
}

// The writer reports to the system log; keep that out of the terminal, not out of the measurement.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(STDERR_FILENO)), devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    ::dup2(devNull_, STDERR_FILENO);
  }
  ~QuietStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(devNull_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
  int devNull_;
};

// The rotating writer alone with finished lines, as the logger hands them on: what the writer adds to the
// write.
void BM_Writer_FinishedLine(benchmark::State& state) {
  const QuietStandardError quiet;
  KavexCyclicWriter writer(directory("writer"), kLineCaseLimit, 30, kFormat);
  const std::string line = kLine.substr(0, kLine.size() - 1);
  for (auto _ : state) writer.logMessage(line, 3);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}

// A writer that lives on, as a process's does, over a folder of 30 files: each iteration starts a new file,
// which deletes the oldest, as each full file does; nobody else touches the folder.
void BM_NewFile_FullFolder(benchmark::State& state) {
  const std::string logs = directory("rotation");
  for (int i = 1; i <= 30; ++i) writeOldFile(logs + "/" + oldName(i));
  const QuietStandardError quiet;
  // The local time a second further ahead at each file, so that new files made within one real second each
  // get a name of their own, as the clock gives them between full files.
  kavex::test::ProcessTimeZone zone("UTC");
  int secondsAhead = 0;
  KavexCyclicWriter writer(logs, 1048576, 30, kFormat);
  for (auto _ : state) {
    state.PauseTiming();
    secondsAhead = (secondsAhead + 1) % (24 * 3600);
    zone.setSecondsAhead(secondsAhead);
    state.ResumeTiming();
    writer.startNewLogFile();
  }
}

// The file operations of each new file bare, on files in the same state: the file written until then closed,
// a new file made under a name of its own, the oldest of 30 deleted.
void bareRotation(benchmark::State& state, const char* name, int notices) {
  const std::string logs = directory(name);
  std::deque<std::string> files;
  for (int i = 1; i <= 30; ++i) files.push_back(logs + "/" + oldName(i));
  for (const std::string& file : files) writeOldFile(file);
  if (notices >= 0) {
    ::inotify_add_watch(
        notices, logs.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  }
  std::uint64_t made = 0;
  int written = -1;
  for (auto _ : state) {
    state.PauseTiming();
    files.push_back(logs + "/EventEntryApp_" + std::to_string(++made) + "_.log");
    const std::string oldest = std::move(files.front());
    files.pop_front();
    alignas(inotify_event) char buffer[4096];
    while (notices >= 0 && ::read(notices, buffer, sizeof buffer) > 0) {
    }
    state.ResumeTiming();
    if (written >= 0) ::close(written);
    written = ::open(files.back().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    ::unlink(oldest.c_str());
  }
  if (written >= 0) ::close(written);
}

void BM_NewFile_Floor_NoWatch(benchmark::State& state) {
  bareRotation(state, "bare-rotation", -1);
}

// The same under an inotify watch on the folder for the notices the writer's watch asks for, which no thread
// waits for (read between iterations): what the kernel adds to the file operations for telling a watch.
void BM_NewFile_Floor_WatchNobodyWaitsOn(benchmark::State& state) {
  const int notices = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  bareRotation(state, "watched-rotation", notices);
  ::close(notices);
}

// A new file after others changed the folder since the last one: between iterations (untimed) the new file
// goes, the deleted one comes back as the newest, and the writer's folder watch takes that in, so that each
// new file finds 30 in the folder and its list brought up to date from what the watch heard.
void BM_NewFile_AfterOthersChanges(benchmark::State& state) {
  const std::string logs = directory("changed-rotation");
  for (int i = 1; i <= 30; ++i) writeOldFile(logs + "/" + oldName(i));
  const QuietStandardError quiet;
  KavexCyclicWriter writer(logs, 1048576, 30, kFormat);
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> before = writer.fileNames();
    state.ResumeTiming();
    writer.startNewLogFile();
    state.PauseTiming();
    const std::vector<std::string>& after = writer.fileNames();
    // Closed before it goes, as the bare case's file is: the last close of a deleted file frees it.
    writer.fileHandle()->closeFile();
    ::unlink(platform::appendingPathComponent(logs, after.back()).c_str());
    for (const std::string& name : before) {
      if (std::find(after.begin(), after.end(), name) == after.end())
        writeOldFile(platform::appendingPathComponent(logs, name));
    }
    while (!writer.folderWatch().caughtUp()) std::this_thread::yield();
    state.ResumeTiming();
  }
}

// How soon the writer learns that its file was deleted: from the unlink until its folder watch says so, from
// when on each line's one relaxed load sees it; against a bare inotify watch on a folder, read by a thread of
// its own that raises a flag.
void BM_Deletion_SeenByTheWriter(benchmark::State& state) {
  const std::string logs = directory("deletion");
  const QuietStandardError quiet;
  KavexCyclicWriter writer(logs, 1048576, 30, kFormat);
  for (auto _ : state) {
    state.PauseTiming();
    writer.startNewLogFile();
    while (!writer.folderWatch().caughtUp()) std::this_thread::yield();
    const std::string live = platform::appendingPathComponent(logs, writer.fileNames().back());
    state.ResumeTiming();
    ::unlink(live.c_str());
    while (writer.folderWatch().followed() != platform::FolderWatch::Followed::gone) {
    }
  }
}

void BM_Deletion_Floor_BareWatch(benchmark::State& state) {
  const std::string logs = directory("bare-deletion");
  const std::string file = logs + "/file";
  const int notices = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(notices, logs.c_str(), IN_DELETE);
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    alignas(inotify_event) char buffer[4096];
    while (::read(notices, buffer, sizeof buffer) > 0 && !done) seen.fetch_add(1, std::memory_order_release);
  });
  for (auto _ : state) {
    state.PauseTiming();
    writeOldFile(file);
    const int before = seen.load(std::memory_order_acquire);
    state.ResumeTiming();
    ::unlink(file.c_str());
    while (seen.load(std::memory_order_acquire) == before) {
    }
  }
  done = true;
  writeOldFile(file);
  ::unlink(file.c_str());
  reader.join();
  ::close(notices);
}

}  // namespace

BENCHMARK(BM_Line_Floor_OneWrite);
BENCHMARK(BM_Line_Floor_OneWriteSystemCall);
BENCHMARK(BM_Floor_WriteAppendAndLinkCheck);
BENCHMARK(BM_Floor_WriteAppendAndFstat);
BENCHMARK(BM_Chain_FacadeToFile);
BENCHMARK(BM_Spdlog_RotatingFlushed);
BENCHMARK(BM_Chain_StoppedByThreshold);
BENCHMARK(BM_Threads_Chain)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Threads_Floor_OneWriteEach)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Writer_FinishedLine);
BENCHMARK(BM_NewFile_FullFolder);
BENCHMARK(BM_NewFile_Floor_NoWatch);
BENCHMARK(BM_NewFile_Floor_WatchNobodyWaitsOn);
BENCHMARK(BM_NewFile_AfterOthersChanges);
BENCHMARK(BM_Deletion_SeenByTheWriter)->UseRealTime();
BENCHMARK(BM_Deletion_Floor_BareWatch)->UseRealTime();

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kavex-bench-XXXXXX";
  gRoot = ::mkdtemp(pattern);
  setenv("HOME", gRoot.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (gRoot + "/config").c_str(), 1);
  // The settings store and its watcher thread from the start, so that every case runs in a process with a
  // second thread, as every writer's process is (its folder watch's): a write(2) there costs the kernel
  // more than in a process of one thread, whichever case happens to run first.
  setThreshold(0);
  // Interleaved repetitions unless the caller asks for repetitions of its own (a filter alone keeps them):
  // the page cache's write-back of one case must not land on another.
  std::vector<char*> arguments(argv, argv + argc);
  const bool repetitionsAsked = std::any_of(arguments.begin() + 1, arguments.end(), [](const char* argument) {
    return std::string_view(argument).starts_with("--benchmark_repetitions");
  });
  char repetitions[] = "--benchmark_repetitions=9";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char reportAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsAsked) arguments.insert(arguments.end(), {repetitions, interleaving, reportAggregates});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  kavex::bench::RatioReporter reporter(
      {{"BM_Floor_WriteAppendAndLinkCheck", "BM_Line_Floor_OneWrite"},
       {"BM_Floor_WriteAppendAndLinkCheck", "BM_Floor_WriteAppendAndFstat"},
       {"BM_Chain_FacadeToFile", "BM_Line_Floor_OneWrite"},
       {"BM_Chain_FacadeToFile", "BM_Line_Floor_OneWriteSystemCall"},
       {"BM_Chain_FacadeToFile", "BM_Spdlog_RotatingFlushed"},
       {"BM_Writer_FinishedLine", "BM_Line_Floor_OneWrite"},
       {"BM_Line_Floor_OneWriteSystemCall", "BM_Line_Floor_OneWrite"},
       {"BM_NewFile_FullFolder", "BM_NewFile_Floor_NoWatch"},
       {"BM_NewFile_FullFolder", "BM_NewFile_Floor_WatchNobodyWaitsOn"},
       {"BM_NewFile_Floor_WatchNobodyWaitsOn", "BM_NewFile_Floor_NoWatch"},
       {"BM_NewFile_AfterOthersChanges", "BM_NewFile_Floor_NoWatch"},
       {"BM_Deletion_SeenByTheWriter/real_time", "BM_Deletion_Floor_BareWatch/real_time"}});
  reporter.compareThroughput(
      {{"BM_Threads_Chain/real_time/threads:4", "BM_Threads_Floor_OneWriteEach/real_time/threads:4"},
       {"BM_Threads_Chain/real_time/threads:8", "BM_Threads_Floor_OneWriteEach/real_time/threads:8"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  platform::removeItem(gRoot);
  return 0;
}
