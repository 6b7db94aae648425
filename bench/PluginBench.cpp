// The plug-in as the browser sees it, in our test browser, each case against its baseline in the same run:
//   - page -> participant -> page through pluginInvoke and "handleMessageFromParticipant", 300-byte texts,
//     against a bare sd-bus ping-pong between this process and an echo process on the same private bus,
//     interleaved, median and p99;
//   - printEventEntryClientLog through pluginInvoke against the log chain alone (facade -> logger ->
//     formatter -> rotating writer), each into its own log folder;
//   - isParticipantRunning through pluginInvoke against applicationLaunched: alone.
// The module keeps its own copies of the libraries, so the baselines run on this process's copies.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "Platform/Format.h"
#include "Platform/RunLoop.h"
#include "bench/BenchBus.h"
#include "bench/RatioReporter.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/ProcessTimeZone.h"

namespace {

using namespace kavex::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kModule =
    KAVEX_BUILD_DIR "/bundles/KavexPalistoEEPlugin.plugin/Contents/MacOS/KavexPalistoEEPlugin.so";
constexpr const char* kParticipant = KAVEX_BUILD_DIR "/bundles/Kavex Palisto.app";

std::string gRoot;
kavex::test::TestBrowser* gBrowser = nullptr;
kavex::test::TestInstance* gInstance = nullptr;
BareBaseline* gBare = nullptr;
std::uint64_t gSequence = 0;
std::string gLastPageText;

void wireFormRoundTrip(const std::string& text) {
  gBare->wireFormRoundTrip(text);
}

void bareRoundTrip(const std::string& text) {
  gBare->roundTrip(text);
}

// Each text carries its own number, so a round trip ends with its own answer only.
std::string numberedText() {
  std::string text = std::to_string(++gSequence) + " ";
  text.append(kTextBytes - text.size(), 'x');
  return text;
}

// The browser's own part is kept small: the identifier and the argument are prepared once, as a page's
// script engine has them at hand.
NPVariant stringArgument(const std::string& text) {
  NPVariant argument{};
  argument.type = NPVariantType_String;
  argument.value.stringValue = NPString{text.data(), static_cast<std::uint32_t>(text.size())};
  return argument;
}

void pluginRoundTrip(const std::string& text) {
  static const NPIdentifier method = kavex::test::TestBrowser::identifier("sendMessageToParticipant");
  const NPVariant argument = stringArgument(text);
  const auto sent = gInstance->invoke(method, &argument, 1);
  if (sent.value.asInt() != 1) throw std::runtime_error("the plug-in did not send");
  if (!platform::RunLoop::runUntil([&] { return gLastPageText == text; }, 10s))
    throw std::runtime_error("the page got no answer");
}

struct Summary {
  double pluginMedian = 0, bareMedian = 0, wireMedian = 0, pluginP99 = 0, bareP99 = 0, wireP99 = 0;
} gSummary;

// One round trip of each kind per iteration, in a rotating order, so load changes touch all alike: bare
// sd-bus with the text alone, bare sd-bus with the protocol's own body and arg0 match, and the plug-in.
void BM_RoundTrip_Interleaved(benchmark::State& state) {
  std::vector<double> samples[3];
  void (*const kinds[3])(const std::string&) = {bareRoundTrip, wireFormRoundTrip, pluginRoundTrip};
  int first = 0;
  for (auto _ : state) {
    const std::string text = numberedText();
    for (int k = 0; k < 3; ++k) {
      const int kind = (first + k) % 3;
      const auto start = Clock::now();
      kinds[kind](text);
      samples[kind].push_back(microseconds(Clock::now() - start));
    }
    first = (first + 1) % 3;
  }
  gSummary = {percentile(samples[2], 0.5),  percentile(samples[0], 0.5),  percentile(samples[1], 0.5),
              percentile(samples[2], 0.99), percentile(samples[0], 0.99), percentile(samples[1], 0.99)};
  state.counters["plugin_p50_us"] = gSummary.pluginMedian;
  state.counters["bare_p50_us"] = gSummary.bareMedian;
  state.counters["wire_p50_us"] = gSummary.wireMedian;
  state.counters["plugin_p99_us"] = gSummary.pluginP99;
}

const std::string kLogText = "page says: " + std::string(60, 'x');

// A page that logs this fast fills the plug-in's 1 MiB file within its second, and the rest of the second's
// lines would be left out instead of written: the local time moves a second ahead (untimed) after every few
// thousand lines, fewer than a file holds, so that each full file gets a successor at once, in both cases.
constexpr std::int64_t kLinesASecond = 5000;
kavex::test::ProcessTimeZone* gZone = nullptr;
int gSecondsAhead = 0;

void nextSecondAfterSomeLines(benchmark::State& state, std::int64_t& lines) {
  if (++lines % kLinesASecond != 0) return;
  state.PauseTiming();
  gZone->setSecondsAhead(gSecondsAhead = (gSecondsAhead + 1) % (24 * 3600));
  state.ResumeTiming();
}

void BM_PageLog_ThroughInvoke(benchmark::State& state) {
  const NPIdentifier method = kavex::test::TestBrowser::identifier("printEventEntryClientLog");
  const NPVariant argument = stringArgument(kLogText);
  std::int64_t lines = 0;
  for (auto _ : state) {
    nextSecondAfterSomeLines(state, lines);
    benchmark::DoNotOptimize(gInstance->invoke(method, &argument, 1));
  }
}

void BM_PageLog_LogChainAlone(benchmark::State& state) {
  std::int64_t lines = 0;
  for (auto _ : state) {
    nextSecondAfterSomeLines(state, lines);
    KavexOrvEEPluginLogger::printLogInfo(platform::format("# WebClient log : %@", kLogText));
  }
}

void BM_Running_ThroughInvoke(benchmark::State& state) {
  const NPIdentifier method = kavex::test::TestBrowser::identifier("isParticipantRunning");
  for (auto _ : state) benchmark::DoNotOptimize(gInstance->invoke(method, nullptr, 0));
}

void BM_Running_ApplicationLaunchedAlone(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(PimCommonServices::applicationLaunched("com.Kavex.Kavex-Palisto"));
}

BENCHMARK(BM_RoundTrip_Interleaved)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageLog_ThroughInvoke)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PageLog_LogChainAlone)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Running_ThroughInvoke)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Running_ApplicationLaunchedAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A home of the benchmark's own, with the participant installed where the plug-in looks for it.
void prepareHome() {
  const std::string home = gRoot + "/home";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("TMPDIR", (gRoot + "/tmp").c_str(), 1);
  platform::createDirectory(gRoot + "/tmp", true);
  const std::string bundle = home + "/Applications/Kavex Palisto.app";
  platform::createDirectory(bundle + "/Contents/MacOS", true);
  platform::copyItem(std::string(kParticipant) + "/Contents/Info.plist", bundle + "/Contents/Info.plist");
  platform::copyItem(std::string(kParticipant) + "/Contents/MacOS/Kavex Palisto",
                     bundle + "/Contents/MacOS/Kavex Palisto");
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kavex-plugin-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gRoot = pattern;
  pid_t busPid = -1;
  pid_t participantPid = -1;
  int status = 0;
  try {
    prepareHome();
    busPid = startPrivateBus(gRoot);
    BareBaseline bare;
    gBare = &bare;

    auto browser = kavex::test::TestBrowser::load(kModule);
    gBrowser = browser.get();
    gInstance = &browser->newInstance();
    browser->page().setListener([](const kavex::test::PageCall& call) {
      if (call.arguments.size() == 1) gLastPageText = call.arguments[0].asString().value_or("");
    });
    // The page starts the participant, as a page does; its announcement shows that it listens.
    platform::writeFileAtomically(gRoot + "/kavexpalisto_ee", "bench");
    participantPid = spawn({gRoot + "/home/Applications/Kavex Palisto.app/Contents/MacOS/Kavex Palisto",
                            "-ee", gRoot + "/kavexpalisto_ee"});
    if (!platform::RunLoop::runUntil([] { return gLastPageText == "bench"; }, 10s))
      throw std::runtime_error("the participant did not announce itself");

    // The log chain alone: this process's own file logger, in a folder beside the plug-in's.
    KavexWCNativeLogManager::createLogger(gRoot + "/chain-logs", 1048576, 30, "EventEntryApp_%@_.log");
    KavexOrvEEPluginLogger::initWithUsageType(true);

    kavex::test::ProcessTimeZone zone("UTC");
    gZone = &zone;
    benchmark::Initialize(&argc, argv);
    kavex::bench::RatioReporter reporter(std::vector<std::pair<std::string, std::string>>{
        {"BM_PageLog_ThroughInvoke/real_time", "BM_PageLog_LogChainAlone/real_time"},
        {"BM_Running_ThroughInvoke/real_time", "BM_Running_ApplicationLaunchedAlone/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const Summary& m = gSummary;
    std::printf("\nPage -> participant -> page through the plug-in against bare sd-bus, %zu-byte texts:\n",
                kTextBytes);
    printRoundTripRatios({m.pluginMedian, m.pluginP99}, {m.bareMedian, m.bareP99}, {m.wireMedian, m.wireP99},
                         1.2, 1.4);
    gInstance->invoke("sendMessageToParticipant", {kavex::test::stringVariant("quit")});
    platform::RunLoop::runFor(200ms);
    browser->shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "PluginBench: %s\n", e.what());
    status = 1;
  }
  stop(participantPid);
  stop(busPid);
  platform::removeItem(gRoot);
  return status;
}
