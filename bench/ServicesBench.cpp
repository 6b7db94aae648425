// The running check with 300 and 3,000 processes of the user against a bare scan that only reads every
// /proc/*/exe link, and launching the stand-in participant through the workspace against a bare posix_spawn
// of the same executable. A launch is timed to the moment the child has started, which the participant
// shows by opening its launch file first thing (seen through inotify), and also to the return of the call
// (the program exec'd).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "Platform/Workspace.h"
#include "bench/ChildProcesses.h"
#include "bench/RatioReporter.h"

namespace {

std::string gRoot;
std::string gIdentifier;
std::string gSleep;
std::string gParticipantBundle;
std::string gParticipantExecutable;
std::string gLaunchFile;
std::vector<pid_t> gSleepers;
std::vector<pid_t> gBundledCopies;

void keepSleepers(std::size_t wanted) {
  while (gSleepers.size() < wanted) {
    const pid_t pid = kavex::bench::spawnProgram(gSleep, {"sleep", "3600"});
    if (pid < 0) break;
    gSleepers.push_back(pid);
  }
  while (gSleepers.size() > wanted) {
    kavex::bench::killAndReap(gSleepers.back());
    gSleepers.pop_back();
  }
}

// Plain sleeping processes of the user, `range(0)` of them beside the two bundled copies.
void keepSleepersOfRange(const benchmark::State& state) {
  keepSleepers(static_cast<std::size_t>(state.range(0)));
}

// Launches run in a process without thousands of children.
void noSleepers(const benchmark::State&) {
  keepSleepers(0);
}

// The floor: every process's executable link read once, nothing else.
void BM_BareProcScan(benchmark::State& state) {
  char target[PATH_MAX];
  for (auto _ : state) {
    DIR* proc = ::opendir("/proc");
    const int fd = ::dirfd(proc);
    int read = 0;
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char link[40];
      std::snprintf(link, sizeof link, "%.20s/exe", entry->d_name);
      read += ::readlinkat(fd, link, target, sizeof target) > 0;
    }
    ::closedir(proc);
    benchmark::DoNotOptimize(read);
  }
  state.counters["processes"] = kavex::bench::processCount();
}

void BM_ApplicationLaunched(benchmark::State& state) {
  for (auto _ : state) {
    if (!PimCommonServices::applicationLaunched(gIdentifier))
      state.SkipWithError("the bundled copies were not found");
  }
  state.counters["processes"] = kavex::bench::processCount();
}

// Waits for the participant to open its launch file.
class StartWatch {
 public:
  StartWatch() : fd_(::inotify_init1(IN_CLOEXEC)) { ::inotify_add_watch(fd_, gLaunchFile.c_str(), IN_OPEN); }
  ~StartWatch() { ::close(fd_); }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;
  bool waitForStart() const {
    alignas(inotify_event) char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

pid_t bareSpawn() {
  return kavex::bench::spawnProgram(gParticipantExecutable, {gParticipantExecutable, "-ee", gLaunchFile});
}

pid_t workspaceLaunch(benchmark::State& state) {
  const platform::LaunchResult launched =
      platform::launchApplication(gParticipantBundle, {"-ee", gLaunchFile});
  if (launched.error) state.SkipWithError(launched.error->description.c_str());
  return launched.processIdentifier;
}

template <class Launch>
void launchUntilStarted(benchmark::State& state, Launch launch) {
  const StartWatch watch;
  for (auto _ : state) {
    const pid_t pid = launch(state);
    if (pid <= 0 || !watch.waitForStart()) state.SkipWithError("the participant did not start");
    state.PauseTiming();
    kavex::bench::killAndReap(pid);
    platform::RunLoop::runPending();  // lets the workspace drop its watch of the ended program
    state.ResumeTiming();
  }
}

template <class Launch>
void launchUntilReturn(benchmark::State& state, Launch launch) {
  const StartWatch watch;  // the participant still opens its file; the event is read outside the timing
  for (auto _ : state) {
    const pid_t pid = launch(state);
    state.PauseTiming();
    if (pid <= 0 || !watch.waitForStart()) state.SkipWithError("the participant did not start");
    kavex::bench::killAndReap(pid);
    platform::RunLoop::runPending();
    state.ResumeTiming();
  }
}

void BM_BarePosixSpawn_UntilStarted(benchmark::State& state) {
  launchUntilStarted(state, [](benchmark::State&) { return bareSpawn(); });
}
void BM_WorkspaceLaunch_UntilStarted(benchmark::State& state) {
  launchUntilStarted(state, workspaceLaunch);
}
void BM_BarePosixSpawn_UntilReturn(benchmark::State& state) {
  launchUntilReturn(state, [](benchmark::State&) { return bareSpawn(); });
}
void BM_WorkspaceLaunch_UntilReturn(benchmark::State& state) {
  launchUntilReturn(state, workspaceLaunch);
}

BENCHMARK(BM_BareProcScan)->Arg(300)->Setup(keepSleepersOfRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplicationLaunched)->Arg(300)->Setup(keepSleepersOfRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProcScan)->Arg(3000)->Setup(keepSleepersOfRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplicationLaunched)->Arg(3000)->Setup(keepSleepersOfRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePosixSpawn_UntilStarted)->Setup(noSleepers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceLaunch_UntilStarted)->Setup(noSleepers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePosixSpawn_UntilReturn)->Setup(noSleepers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceLaunch_UntilReturn)->Setup(noSleepers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The ratios, and how the running check grows from 300 to 3,000 processes.
class ServicesReporter : public kavex::bench::RatioReporter {
 public:
  using RatioReporter::RatioReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto processes = run.counters.find("processes");
      if (processes != run.counters.end())
        perProcess_[run.benchmark_name()] = run.GetAdjustedRealTime() / processes->second;
    }
    RatioReporter::ReportRuns(runs);
  }
  void Finalize() override {
    RatioReporter::Finalize();
    std::printf("\nTime per process (linear when the two sizes cost about the same per process):\n");
    for (const auto& [name, time] : perProcess_)
      std::printf("  %-40s %8.3f us per process\n", name.c_str(), time);
  }

 private:
  std::map<std::string, double> perProcess_;
};

bool prepare() {
  char pattern[] = "/tmp/kavex-services-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  gRoot = pattern;
  ::setenv("HOME", gRoot.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (gRoot + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (gRoot + "/data").c_str(), 1);
  gSleep = kavex::bench::systemProgram("sleep");

  // A small program laid out as an application bundle, two copies of it running.
  gIdentifier = "com.Kavex.Kavex-Palisto.bench-" + std::to_string(::getpid());
  const std::string bundle = gRoot + "/Applications/Kavex Palisto.app";
  const std::string executable = bundle + "/Contents/MacOS/Kavex Palisto";
  if (platform::createDirectory(bundle + "/Contents/MacOS", true) ||
      platform::writeFileAtomically(
          bundle + "/Contents/Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>" +
              gIdentifier +
              "</string>"
              "<key>CFBundleExecutable</key><string>Kavex Palisto</string>"
              "<key>CFBundleName</key><string>Kavex Palisto</string></dict></plist>") ||
      platform::copyItem(gSleep, executable) || ::chmod(executable.c_str(), 0755) != 0) {
    return false;
  }
  for (int copy = 0; copy < 2; ++copy)
    gBundledCopies.push_back(kavex::bench::spawnProgram(executable, {executable, "3600"}));

  // The stand-in participant as the build lays it out.
  gParticipantBundle = std::string(KAVEX_BUILD_DIR) + "/bundles/Kavex Palisto.app";
  gParticipantExecutable = gParticipantBundle + "/Contents/MacOS/Kavex Palisto";
  gLaunchFile = gRoot + "/kavexpalisto_ee";
  return !platform::writeFileAtomically(gLaunchFile, "{}") &&
         platform::itemKind(gParticipantExecutable) == platform::ItemKind::Other;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) {
    std::fprintf(stderr,
                 "ServicesBench: could not prepare the bundles (is the participant_bundle target built?)\n");
    return 1;
  }
  // The system-log lines of the running check and what the launched programs print would flood the table.
  const int savedStderr = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDERR_FILENO);
  ServicesReporter reporter(
      {{"BM_ApplicationLaunched/300", "BM_BareProcScan/300"},
       {"BM_ApplicationLaunched/3000", "BM_BareProcScan/3000"},
       {"BM_WorkspaceLaunch_UntilStarted/real_time", "BM_BarePosixSpawn_UntilStarted/real_time"},
       {"BM_WorkspaceLaunch_UntilReturn/real_time", "BM_BarePosixSpawn_UntilReturn/real_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(devNull);
  benchmark::Shutdown();
  keepSleepers(0);
  for (const pid_t pid : gBundledCopies) kavex::bench::killAndReap(pid);
  while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
  }
  platform::removeItem(gRoot);
  return 0;
}
