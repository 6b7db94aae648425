// How soon a new log level in the settings file takes effect: written over the file that is there (the
// baseline), and written into the settings folder, or the configuration folder above it, made again after it
// was deleted. Each case is timed from the write to the first read of the new level by another thread's
// integerForKey, as a logging thread sees it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"
#include "bench/RatioReporter.h"

namespace {

std::string gRoot;
std::string gConfigHome;
std::string gFolder;
std::string gPath;

platform::UserDefaults& defaults() {
  return *platform::UserDefaults::standard();
}

// Levels 1 to 6 in turn, so that every write changes the value.
std::int64_t nextLevel() {
  static std::int64_t level = 0;
  level = level % 6 + 1;
  return level;
}

bool waitForLevel(std::int64_t level) {
  for (long spins = 0; spins < 200'000'000L; ++spins) {
    if (defaults().integerForKey("PimLogLevel") == level) return true;
    std::this_thread::yield();
  }
  return false;
}

bool writeLevel(std::int64_t level) {
  return !platform::createDirectory(gFolder, true) &&
         !platform::writeFileAtomically(gPath, "[Defaults]\nPimLogLevel=" + std::to_string(level) + "\n");
}

void levelFollows(benchmark::State& state, const std::string* removed) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
    if (removed != nullptr) {
      state.PauseTiming();
      platform::removeItem(*removed);
      const bool gone = waitForLevel(0);
      state.ResumeTiming();
      if (!gone) {
        state.SkipWithError("the store never saw the folder go");
        return;
      }
    }
    const std::int64_t level = nextLevel();
    if (!writeLevel(level) || !waitForLevel(level)) {
      state.SkipWithError("the store never read the new level");
      return;
    }
  }
}

void BM_LevelFollowsARewrite(benchmark::State& state) {
  levelFollows(state, nullptr);
}
void BM_LevelFollowsTheSettingsFolderMadeAgain(benchmark::State& state) {
  levelFollows(state, &gFolder);
}
void BM_LevelFollowsTheConfigFolderMadeAgain(benchmark::State& state) {
  levelFollows(state, &gConfigHome);
}

BENCHMARK(BM_LevelFollowsARewrite)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelFollowsTheSettingsFolderMadeAgain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelFollowsTheConfigFolderMadeAgain)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/kavex-settings-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  gRoot = pattern;
  gConfigHome = gRoot + "/config";
  gFolder = gConfigHome + "/Kavex Palisto";
  gPath = gFolder + "/defaults.conf";
  // NOLINTBEGIN(concurrency-mt-unsafe): before any thread
  ::setenv("HOME", gRoot.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", gConfigHome.c_str(), 1);
  // NOLINTEND(concurrency-mt-unsafe)
  if (!writeLevel(nextLevel())) return 1;
  (void)defaults();  // the store and its watcher start before the first case

  kavex::bench::RatioReporter reporter(
      {{"BM_LevelFollowsTheSettingsFolderMadeAgain/real_time", "BM_LevelFollowsARewrite/real_time"},
       {"BM_LevelFollowsTheConfigFolderMadeAgain/real_time", "BM_LevelFollowsARewrite/real_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  platform::removeItem(gRoot);
  return 0;
}
