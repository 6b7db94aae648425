// Messaging between two processes over one private session bus: the plug-in's controller and the stand-in
// participant application, against a bare sd-bus ping-pong of the same 300-byte text between this process
// and a minimal echo process, measured side by side in the same run. Reports median and p99 round trips and
// one-way throughput in both directions, each as a ratio against its bare baseline. A second bare ping-pong
// sends the protocol's own body with its arg0 match, to tell what the wire form costs (in the bus daemon
// and sd-bus) from what our code adds.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "bench/BenchBus.h"
#include "bench/RatioReporter.h"

namespace {

using namespace kavex::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kOneWayMessages = 20000;

std::string gRoot;

BareBaseline* gBare = nullptr;

void bareRoundTrip(const std::string& text) {
  gBare->roundTrip(text);
}

void wireFormRoundTrip(const std::string& text) {
  gBare->wireFormRoundTrip(text);
}

// ---- ours
// ---------------------------------------------------------------------------------------------------

class CountingDelegate : public PimIPCControllerDelegate {
 public:
  void didReceiveIPCMessage(PimIPCController&, const PimIPCMessage& message) override {
    ++received;
    if (message) last = std::get<std::string>(*message);
  }
  long received = 0;
  std::string last;
};

CountingDelegate gDelegate;
std::shared_ptr<PimDistributedNotificaionIPCController> gController;

void oursRoundTrip(const std::string& text) {
  const long before = gDelegate.received;
  gController->sendMessage(text, nullptr);
  platform::RunLoop::runUntil([&] { return gDelegate.received > before; }, 10s);
}

// ---- measurements -----------------------------------------------------------------------------------------

struct Summary {
  double oursMedian = 0, bareMedian = 0, wireMedian = 0, oursP99 = 0, bareP99 = 0, wireP99 = 0;
  double oursToPeer = 0, bareToPeer = 0, oursFromPeer = 0, bareFromPeer = 0;  // messages per second
} gSummary;

// One round trip of each kind per iteration, in a rotating order, so load changes touch all alike.
void BM_RoundTrip_Interleaved(benchmark::State& state) {
  std::vector<double> samples[3];  // bare, wire form, ours
  void (*const kinds[3])(const std::string&) = {bareRoundTrip, wireFormRoundTrip, oursRoundTrip};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int kind = (first + k) % 3;
      const auto start = Clock::now();
      kinds[kind](kText);
      samples[kind].push_back(microseconds(Clock::now() - start));
    }
    first = (first + 1) % 3;
  }
  gSummary.bareMedian = percentile(samples[0], 0.5);
  gSummary.bareP99 = percentile(samples[0], 0.99);
  gSummary.wireMedian = percentile(samples[1], 0.5);
  gSummary.wireP99 = percentile(samples[1], 0.99);
  gSummary.oursMedian = percentile(samples[2], 0.5);
  gSummary.oursP99 = percentile(samples[2], 0.99);
  state.counters["bare_p50_us"] = gSummary.bareMedian;
  state.counters["wire_p50_us"] = gSummary.wireMedian;
  state.counters["ours_p50_us"] = gSummary.oursMedian;
  state.counters["ours_p99_us"] = gSummary.oursP99;
}

void BM_RoundTrip_Bare(benchmark::State& state) {
  for (auto _ : state) bareRoundTrip(kText);
}

void BM_RoundTrip_ControllerToParticipant(benchmark::State& state) {
  for (auto _ : state) oursRoundTrip(kText);
}

// N silent messages and a "count", answered once all have been taken in.
// Messages per second on the wall clock over all of a benchmark's iterations.
template <class Body>
double measureThroughput(benchmark::State& state, Body body) {
  const auto start = Clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * kOneWayMessages);
  return static_cast<double>(state.iterations() * kOneWayMessages) / seconds;
}

void BM_OneWayToPeer_Bare(benchmark::State& state) {
  gSummary.bareToPeer = measureThroughput(state, [] {
    for (int i = 0; i < kOneWayMessages; ++i) gBare->endpoint().emit("Ping", "silent " + kText);
    bareRoundTrip("count");
  });
}

void BM_OneWayToPeer_Controller(benchmark::State& state) {
  gSummary.oursToPeer = measureThroughput(state, [] {
    for (int i = 0; i < kOneWayMessages; ++i) gController->sendMessage("silent " + kText, nullptr);
    oursRoundTrip("count");
  });
}

// The peer sends N messages at once ("repeat N").
void BM_OneWayFromPeer_Bare(benchmark::State& state) {
  gSummary.bareFromPeer = measureThroughput(state, [] {
    const long target = gBare->pongs() + kOneWayMessages;
    gBare->endpoint().emit("Ping", "repeat " + std::to_string(kOneWayMessages));
    gBare->endpoint().serveUntil([&] { return gBare->pongs() >= target; });
  });
}

void BM_OneWayFromPeer_Controller(benchmark::State& state) {
  gSummary.oursFromPeer = measureThroughput(state, [] {
    const long target = gDelegate.received + kOneWayMessages;
    gController->sendMessage("repeat " + std::to_string(kOneWayMessages) + " " + kText, nullptr);
    platform::RunLoop::runUntil([&] { return gDelegate.received >= target; }, 60s);
  });
}

// Wall-clock time throughout: the bare side sleeps in sd_bus_wait, so its CPU time says little.
BENCHMARK(BM_RoundTrip_Interleaved)->Iterations(8000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_Bare)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_ControllerToParticipant)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneWayToPeer_Bare)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWayToPeer_Controller)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWayFromPeer_Bare)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWayFromPeer_Controller)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kavex-ipc-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gRoot = pattern;
  pid_t busPid = -1, participantPid = -1;
  int status = 0;
  try {
    busPid = startPrivateBus(gRoot);
    BareBaseline bare;
    gBare = &bare;

    gController = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
    gController->setDelegate(&gDelegate);
    platform::writeFileAtomically(gRoot + "/kavexpalisto_ee", "bench");
    participantPid =
        spawn({std::string(KAVEX_BUILD_DIR) + "/bundles/Kavex Palisto.app/Contents/MacOS/Kavex Palisto",
               "-ee", gRoot + "/kavexpalisto_ee"});
    if (!platform::RunLoop::runUntil([] { return gDelegate.received > 0; }, 10s))
      throw std::runtime_error("the stand-in participant did not announce itself");

    benchmark::Initialize(&argc, argv);
    kavex::bench::RatioReporter reporter(std::vector<std::pair<std::string, std::string>>{
        {"BM_RoundTrip_ControllerToParticipant/real_time", "BM_RoundTrip_Bare/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const Summary& m = gSummary;
    std::printf(
        "\nController and stand-in participant against bare sd-bus, %zu-byte texts, same bus, same run:\n",
        kTextBytes);
    printRoundTripRatios({m.oursMedian, m.oursP99}, {m.bareMedian, m.bareP99}, {m.wireMedian, m.wireP99}, 1.3,
                         1.5);
    std::printf("  one way to peer    %8.0f /s  / %8.0f /s  = %.2f (target >= 0.8)\n", m.oursToPeer,
                m.bareToPeer, m.oursToPeer / m.bareToPeer);
    std::printf("  one way from peer  %8.0f /s  / %8.0f /s  = %.2f (target >= 0.8)\n", m.oursFromPeer,
                m.bareFromPeer, m.oursFromPeer / m.bareFromPeer);
    gController->sendMessage("quit", nullptr);
    platform::RunLoop::runFor(100ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "IpcRoundTripBench: %s\n", e.what());
    status = 1;
  }
  gController.reset();
  stop(participantPid);
  stop(busPid);
  platform::removeItem(gRoot);
  return status;
}
