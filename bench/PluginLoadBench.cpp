// What the plug-in costs the browser it lives in: the time from dlopen to the end of the first NPP_New, and
// the resident memory it adds, measured in fresh processes of our test browser (the first load is the one
// that counts). Where the time of the first NPP_New goes is measured the same way with this program's own
// copies of the parts NPP_New runs in order: the file logger, the bus connection of the bridge, the client
// profile.
// Usage: PluginLoadBench [samples]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "PimServices/PimCommonServices.h"
#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/FileSystem.h"
#include "bench/BenchBus.h"
#include "tests/host/TestBrowser.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kModule =
    KAVEX_BUILD_DIR "/bundles/KavexPalistoEEPlugin.plugin/Contents/MacOS/KavexPalistoEEPlugin.so";

enum Figure { Load, FirstInstance, AddedMemory, AddedPrivateMemory, Logger, Bus, Profile, kFigures };
constexpr const char* kNames[kFigures] = {"dlopen + NP_Initialize", "first NPP_New",
                                          "resident memory added",  "  of it the process's own",
                                          "  the file logger",      "  the bridge's bus connection",
                                          "  the client profile"};
constexpr const char* kUnits[kFigures] = {"ms", "ms", "KiB", "KiB", "ms", "ms", "ms"};

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Resident memory, and the part of it that is the process's own (not pages of files shared with others).
struct Resident {
  long all = 0;
  long own = 0;
};

Resident resident() {
  Resident figures;
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    const auto value = [&] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.rfind("Rss:", 0) == 0) figures.all = value();
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) figures.own += value();
  }
  return figures;
}

// Each child gets a home of its own, so its logger starts a new folder as a first instance does.
void useFreshHome(const std::string& root, int sample) {
  const std::string home = root + "/home" + std::to_string(sample);
  platform::createDirectory(home + "/.local/share", true);
  platform::createDirectory(home + "/.config", true);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
}

// The whole plug-in, as a browser loads it.
void measureModule(double* figures) {
  const Resident before = resident();
  const auto start = Clock::now();
  kavex::test::BrowserOptions options;
  options.unloadAtTeardown = false;
  auto browser = kavex::test::TestBrowser::load(kModule, options);
  const auto loaded = Clock::now();
  browser->newInstance();
  const auto created = Clock::now();
  figures[Load] = milliseconds(loaded - start);
  figures[FirstInstance] = milliseconds(created - loaded);
  const Resident after = resident();
  figures[AddedMemory] = static_cast<double>(after.all - before.all);
  figures[AddedPrivateMemory] = static_cast<double>(after.own - before.own);
}

// The parts of the first NPP_New, in its order.
void measureParts(double* figures) {
  auto start = Clock::now();
  KavexWCNativeLogManager::createLogger(PimCommonServices::pathToKavexPalistoLogDirectory(), 1048576, 30,
                                        "EventEntryApp_%@_.log");
  KavexOrvEEPluginLogger::initWithUsageType(true);
  figures[Logger] = milliseconds(Clock::now() - start);
  start = Clock::now();
  auto bridge = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
  figures[Bus] = milliseconds(Clock::now() - start);
  start = Clock::now();
  KavexOrvEEPluginLogger::printDefaultUserAgentString();
  figures[Profile] = milliseconds(Clock::now() - start);
}

// Runs `measure` in a fresh child and reads its figures back through a pipe.
bool sampleInChild(const std::string& root, int sample, void (*measure)(double*), double* figures) {
  int channel[2];
  if (pipe(channel) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    useFreshHome(root, sample);
    double measured[kFigures] = {};
    measure(measured);
    const ssize_t written = write(channel[1], measured, sizeof measured);
    _exit(written == static_cast<ssize_t>(sizeof measured) ? 0 : 1);
  }
  close(channel[1]);
  double measured[kFigures] = {};
  const bool complete = read(channel[0], measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  for (int f = 0; f < kFigures; ++f) figures[f] += measured[f];
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char pattern[] = "/tmp/kavex-load-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  int status = 0;
  pid_t bus = -1;
  try {
    bus = kavex::bench::startPrivateBus(root);
    // In each sample's home: the first start ever (no settings, no log folder), then a usual start (both
    // there from the first), and the parts of a usual start.
    std::vector<double> first[kFigures];
    std::vector<double> usual[kFigures];
    for (int sample = 0; sample < samples; ++sample) {
      for (int run = 0; run < 3; ++run) {
        double figures[kFigures] = {};
        if (!sampleInChild(root, sample, run < 2 ? measureModule : measureParts, figures)) {
          throw std::runtime_error("a sample did not complete");
        }
        for (int f = 0; f < kFigures; ++f) (run == 0 ? first : usual)[f].push_back(figures[f]);
      }
    }
    std::printf(
        "The plug-in in a fresh test-browser process, median of %d samples (aim: under 5 ms, 2 MiB):\n",
        samples);
    std::printf("  %-32s %12s %12s\n", "", "first start", "usual start");
    for (int f = 0; f < kFigures; ++f) {
      const bool part = f >= Logger;
      std::printf("  %-32s %12s %9.2f %s\n", kNames[f],
                  part ? "" : (std::to_string(median(first[f])).substr(0, 6) + " " + kUnits[f]).c_str(),
                  median(usual[f]), kUnits[f]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "PluginLoadBench: %s\n", e.what());
    status = 1;
  }
  kavex::bench::stop(bus);
  platform::removeItem(root);
  return status;
}
