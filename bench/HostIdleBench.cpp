// What one idle open page costs: the CPU time its native-messaging host takes while the page does nothing,
// as a share of one core, with 200 and 3,000 processes on the machine (the benchmark's own sleeping
// processes make up the count), the participant not running and running, once a page of an origin that the
// host allows has greeted it. The floor is the bare echo host, which does nothing between frames. Run it in a
// PID namespace of its own, so the count is exact and only the benchmark's processes are looked through:
//
//   unshare -pf --mount-proc build/release/bench/HostIdleBench --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true [--host=PATH] [--span=SECONDS]
//
// CPU time is read from /proc/<pid>/stat (user and system time, in clock ticks) at the start and the end of
// each span, and, finer, from the schedstat of each of the host's threads (nanoseconds on a CPU).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem.h"
#include "bench/BenchBus.h"
#include "bench/ChildProcesses.h"

namespace {

using namespace std::chrono_literals;

// The page's greeting, as the background sends it, of the origin the installed host allows.
constexpr const char* kHello =
    R"({"type":"hello","userAgent":"HostIdleBench","extensionVersion":"1.0.0","origin":"https://events.example.com"})";
constexpr const char* kInstallOrigins = R"({"origins":["https://events.example.com/*"]})";

std::string gRoot;
std::string gHost;
std::string gEchoHost;
std::string gSleep;
std::string gBundledSleep;  // a bundle with the participant's identifier whose program sleeps
std::chrono::seconds gSpan{60};
std::vector<pid_t> gSleepers;
pid_t gBus = -1;

// Sleeping processes, so that /proc holds `total` processes.
void keepProcesses(int total) {
  int missing = total - kavex::bench::processCount();
  while (missing > 0) {
    const pid_t pid = kavex::bench::spawnProgram(gSleep, {"sleep", "3600"});
    if (pid < 0) break;
    gSleepers.push_back(pid);
    --missing;
  }
  while (missing < 0 && !gSleepers.empty()) {
    kavex::bench::killAndReap(gSleepers.back());
    gSleepers.pop_back();
    ++missing;
  }
}

// CPU time of a process: the clock ticks of /proc/<pid>/stat, and the nanoseconds of its threads' schedstat.
struct CpuTime {
  long long ticks = -1;
  long long nanoseconds = -1;
};

CpuTime cpuTime(pid_t pid) {
  CpuTime time;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream statFile(folder + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd field, utime the 14th, stime 15th.
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value && values.size() < 13;) values.push_back(value);
    if (values.size() == 13) time.ticks = std::stoll(values[11]) + std::stoll(values[12]);
  }
  if (DIR* tasks = ::opendir((folder + "/task").c_str())) {
    long long sum = 0;
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::ifstream schedstat(folder + "/task/" + entry->d_name + "/schedstat");
      long long onCpu = 0;
      if (schedstat >> onCpu) sum += onCpu;
    }
    ::closedir(tasks);
    time.nanoseconds = sum;
  }
  return time;
}

// A host as the browser runs it: its standard input and output are pipes, the caller is the extension.
class Host {
 public:
  explicit Host(const std::string& program) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const std::string caller = "chrome-extension://" KAVEX_EXTENSION_CHROMIUM_ID "/";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), caller.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Host() {
    ::close(input_);  // the browser closed the port
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }

  // One frame to the host, as the browser frames it.
  bool send(const std::string& json) const {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += json;
    return ::write(input_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  // Reads what the host writes (its state frames) until nothing has come for `quiet`.
  bool drainUntilQuiet(std::chrono::milliseconds quiet, std::chrono::seconds longest) {
    const auto deadline = std::chrono::steady_clock::now() + longest;
    bool any = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return any;
      char buffer[65536];
      if (::read(output_, buffer, sizeof buffer) <= 0) return false;
      any = true;
    }
    return any;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

void idlePage(benchmark::State& state, const std::string& program) {
  keepProcesses(static_cast<int>(state.range(0)));
  const pid_t participant =
      state.range(1) != 0 ? kavex::bench::spawnProgram(gBundledSleep, {gBundledSleep, "3600"}) : -1;
  {
    Host host(program);
    // The page's greeting, then the host's first state, its banner and profile, its bus greeting: then the
    // page is idle.
    if (!host.send(kHello) || !host.drainUntilQuiet(1000ms, 20s))
      state.SkipWithError("the host did not serve the page (is its origin allowed?)");
    for (auto _ : state) {
      const CpuTime before = cpuTime(host.pid());
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(gSpan);
      const CpuTime after = cpuTime(host.pid());
      const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(span);
      const long tick = ::sysconf(_SC_CLK_TCK);
      state.counters["core_%_stat"] =
          100.0 * static_cast<double>(after.ticks - before.ticks) / static_cast<double>(tick) / span;
      state.counters["core_%_sched"] =
          after.nanoseconds < 0
              ? -1.0
              : 100.0 * static_cast<double>(after.nanoseconds - before.nanoseconds) / 1e9 / span;
      state.counters["ticks"] = static_cast<double>(after.ticks - before.ticks);
      (void)host.drainUntilQuiet(0ms, 1s);
    }
    state.counters["processes"] = kavex::bench::processCount();
  }
  if (participant > 0) kavex::bench::killAndReap(participant);
}

void BM_IdlePage(benchmark::State& state) {
  idlePage(state, gHost);
}
void BM_IdlePage_EchoHost(benchmark::State& state) {
  idlePage(state, gEchoHost);
}

// Arguments: processes on the machine, whether the participant runs.
BENCHMARK(BM_IdlePage)
    ->ArgNames({"processes", "running"})
    ->Args({200, 0})
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IdlePage_EchoHost)
    ->ArgNames({"processes", "running"})
    ->Args({3000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

bool prepare() {
  char pattern[] = "/tmp/kavex-host-idle-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  gRoot = pattern;
  for (const char* folder :
       {"/tmp", "/run", "/Applications", "/.local/share", "/.config", "/bus", "/other"}) {
    if (platform::createDirectory(gRoot + folder, true)) return false;
  }
  ::chmod((gRoot + "/run").c_str(), 0700);
  ::setenv("HOME", gRoot.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (gRoot + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (gRoot + "/.config").c_str(), 1);
  ::setenv("TMPDIR", (gRoot + "/tmp").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (gRoot + "/run").c_str(), 1);
  gSleep = kavex::bench::systemProgram("sleep");

  // The stand-in participant installed (the host reads its version), and elsewhere a bundle with its
  // identifier whose program only sleeps: the participant that runs.
  const std::string built = std::string(KAVEX_BUILD_DIR) + "/bundles/Kavex Palisto.app";
  const std::string installed = gRoot + "/Applications/Kavex Palisto.app";
  const std::string sleeping = gRoot + "/other/Kavex Palisto.app";
  gBundledSleep = sleeping + "/Contents/MacOS/Kavex Palisto";
  if (platform::createDirectory(installed + "/Contents/MacOS", true) ||
      platform::copyItem(built + "/Contents/Info.plist", installed + "/Contents/Info.plist") ||
      platform::copyItem(built + "/Contents/MacOS/Kavex Palisto",
                         installed + "/Contents/MacOS/Kavex Palisto") ||
      ::chmod((installed + "/Contents/MacOS/Kavex Palisto").c_str(), 0755) != 0 ||
      platform::createDirectory(sleeping + "/Contents/MacOS", true) ||
      platform::copyItem(built + "/Contents/Info.plist", sleeping + "/Contents/Info.plist") ||
      platform::copyItem(gSleep, gBundledSleep) || ::chmod(gBundledSleep.c_str(), 0755) != 0) {
    return false;
  }
  // The host installed as an install puts it, with the greeting's origin as the install's list; a host given
  // with --host is run where it is.
  if (gHost.empty()) {
    const std::string builtHost = std::string(KAVEX_BUILD_DIR) + "/bundles/KavexPalistoEEHost.app";
    const std::string host = gRoot + "/host/KavexPalistoEEHost.app";
    gHost = host + "/Contents/MacOS/KavexPalistoEEHost";
    if (platform::createDirectory(host + "/Contents/MacOS", true) ||
        platform::createDirectory(host + "/Contents/Resources", true) ||
        platform::copyItem(builtHost + "/Contents/Info.plist", host + "/Contents/Info.plist") ||
        platform::copyItem(builtHost + "/Contents/MacOS/KavexPalistoEEHost", gHost) ||
        ::chmod(gHost.c_str(), 0755) != 0 ||
        platform::writeFileAtomically(host + "/Contents/Resources/origins.json", kInstallOrigins)) {
      return false;
    }
  }
  gBus = kavex::bench::startPrivateBus(gRoot + "/bus");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gEchoHost = KAVEX_ECHO_HOST;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--host=")) {
      gHost = argument.substr(7);
    } else if (argument.starts_with("--span=")) {
      gSpan = std::chrono::seconds(std::stoi(argument.substr(7)));
    } else {
      std::fprintf(stderr, "HostIdleBench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!prepare()) {
    std::fprintf(
        stderr,
        "HostIdleBench: could not prepare the home (are the participant_bundle and host targets built?)\n");
    return 1;
  }
  std::printf("host: %s\nspan: %llds, clock ticks of %ld ms\n", gHost.c_str(),
              static_cast<long long>(gSpan.count()), 1000 / ::sysconf(_SC_CLK_TCK));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const pid_t pid : gSleepers) kavex::bench::killAndReap(pid);
  kavex::bench::stop(gBus);
  while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
  }
  platform::removeItem(gRoot);
  return 0;
}
