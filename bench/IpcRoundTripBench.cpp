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
#include "bench/RatioReporter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBarePath = "/com/kavex/bench/Bare";
constexpr const char* kBareInterface = "com.kavex.bench.Bare";
constexpr std::size_t kTextBytes = 300;
constexpr int kOneWayMessages = 20000;

const std::string kText(kTextBytes, 'x');

std::string gRoot;

// ---- processes ------------------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& arguments, int readyFd = -1) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    if (readyFd >= 0) dup2(readyFd, 3);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A dbus-daemon of our own, with the distribution's session limits.
pid_t startPrivateBus(const std::string& directory) {
  const std::string address = "unix:path=" + directory + "/socket";
  platform::writeFileAtomically(
      directory + "/bus.conf",
      "<busconfig><type>session</type><listen>" + address +
          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
          "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
          "own=\"*\"/></policy><limit name=\"max_incoming_bytes\">1000000000</limit>"
          "<limit name=\"max_outgoing_bytes\">1000000000</limit><limit "
          "name=\"max_message_size\">1000000000</limit></busconfig>\n");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t pid = spawn({"dbus-daemon", "--config-file=" + directory + "/bus.conf", "--nofork",
                           "--nopidfile", "--nosyslog", "--print-address=3"},
                          ready[1]);
  close(ready[1]);
  char buffer[512];
  pollfd waiting{ready[0], POLLIN, 0};
  const bool started = poll(&waiting, 1, 10000) > 0 && read(ready[0], buffer, sizeof buffer) > 0;
  close(ready[0]);
  if (!started) throw std::runtime_error("dbus-daemon did not start");
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return pid;
}

// ---- the bare baseline ------------------------------------------------------------------------------------

// One plain sd-bus connection, served by sd_bus_wait/sd_bus_process: no run loop, no notification objects.
class BareEndpoint {
 public:
  BareEndpoint() {
    if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("sd_bus_open_user");
  }
  ~BareEndpoint() { sd_bus_flush_close_unref(bus_); }
  BareEndpoint(const BareEndpoint&) = delete;
  BareEndpoint& operator=(const BareEndpoint&) = delete;

  // `arg0`, when given, is matched as the protocol matches its names.
  void listen(const char* member, const char* arg0, sd_bus_message_handler_t handler, void* userdata) {
    std::string rule =
        std::string("type='signal',interface='") + kBareInterface + "',member='" + member + "'";
    if (arg0) rule += std::string(",arg0='") + arg0 + "'";
    if (sd_bus_add_match(bus_, nullptr, rule.c_str(), handler, userdata) < 0)
      throw std::runtime_error("sd_bus_add_match");
  }
  // The baseline: the text as the only argument.
  void emit(const char* member, const std::string& text) {
    sd_bus_emit_signal(bus_, kBarePath, kBareInterface, member, "s", text.c_str());
  }
  // The protocol's own body, (s name, a{sv} {KavexJSONStringKey: text}), without any of our code.
  void emitWireForm(const char* member, const char* name, const std::string& text) {
    sd_bus_emit_signal(bus_, kBarePath, kBareInterface, member, "sa{sv}", name, 1, "KavexJSONStringKey", "s",
                       text.c_str());
  }
  // `wakeEvery` bounds each wait, for predicates that change with time.
  template <class Predicate>
  void serveUntil(Predicate done, std::uint64_t wakeEvery = UINT64_MAX) {
    while (!done()) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) throw std::runtime_error("sd_bus_process");
      if (r == 0) sd_bus_wait(bus_, wakeEvery);
    }
  }

 private:
  sd_bus* bus_ = nullptr;
};

constexpr const char* kWireToEcho = "com.kavex.palisto.ipcnotification.PA";
constexpr const char* kWireToNear = "com.kavex.palisto.ipcnotification.EEC";

const char* readWireText(sd_bus_message* message) {
  const char* name = nullptr;
  const char* key = nullptr;
  const char* text = nullptr;
  if (sd_bus_message_read(message, "sa{sv}", &name, 1, &key, "s", &text) < 0) return nullptr;
  return text;
}

// The far end of the baselines: answers like the stand-in participant (echo, count, repeat N, silent).
[[noreturn]] void runBareEcho() {
  struct State {
    BareEndpoint endpoint;
    long received = 0;
  } state;
  state.endpoint.listen(
      "Ping", nullptr,
      [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        auto& s = *static_cast<State*>(userdata);
        const char* text = nullptr;
        if (sd_bus_message_read(message, "s", &text) < 0) return 0;
        const long before = s.received++;
        if (std::strncmp(text, "count", 5) == 0) {
          s.endpoint.emit("Pong", "count " + std::to_string(before));
        } else if (std::strncmp(text, "repeat ", 7) == 0) {
          const long count = std::strtol(text + 7, nullptr, 10);
          for (long i = 1; i <= count; ++i) s.endpoint.emit("Pong", std::to_string(i) + " " + kText);
        } else if (std::strncmp(text, "silent", 6) != 0) {
          s.endpoint.emit("Pong", text);
        }
        return 0;
      },
      &state);
  state.endpoint.listen(
      "WirePing", kWireToEcho,
      [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        if (const char* text = readWireText(message))
          static_cast<State*>(userdata)->endpoint.emitWireForm("WirePong", kWireToNear, text);
        return 0;
      },
      &state);
  state.endpoint.serveUntil([] { return false; });
  _exit(0);
}

long gBarePongs = 0;
BareEndpoint* gBare = nullptr;

int onPong(sd_bus_message* message, void*, sd_bus_error*) {
  const char* text = nullptr;
  if (sd_bus_message_read(message, "s", &text) >= 0) ++gBarePongs;
  return 0;
}

int onWirePong(sd_bus_message* message, void*, sd_bus_error*) {
  if (readWireText(message)) ++gBarePongs;
  return 0;
}

void bareRoundTrip(const std::string& text) {
  const long before = gBarePongs;
  gBare->emit("Ping", text);
  gBare->serveUntil([&] { return gBarePongs > before; });
}

void wireFormRoundTrip(const std::string& text) {
  const long before = gBarePongs;
  gBare->emitWireForm("WirePing", kWireToEcho, text);
  gBare->serveUntil([&] { return gBarePongs > before; });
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

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

struct Summary {
  double oursMedian = 0, bareMedian = 0, wireMedian = 0, oursP99 = 0, bareP99 = 0, wireP99 = 0;
  double oursToPeer = 0, bareToPeer = 0, oursFromPeer = 0, bareFromPeer = 0;  // messages per second
} gSummary;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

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
    for (int i = 0; i < kOneWayMessages; ++i) gBare->emit("Ping", "silent " + kText);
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
    const long target = gBarePongs + kOneWayMessages;
    gBare->emit("Ping", "repeat " + std::to_string(kOneWayMessages));
    gBare->serveUntil([&] { return gBarePongs >= target; });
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
  pid_t busPid = -1, barePid = -1, participantPid = -1;
  int status = 0;
  try {
    busPid = startPrivateBus(gRoot);
    barePid = fork();
    if (barePid == 0) runBareEcho();

    BareEndpoint near;
    near.listen("Pong", nullptr, onPong, nullptr);
    near.listen("WirePong", kWireToNear, onWirePong, nullptr);
    gBare = &near;
    // Waits for the echo process: its answer to a ping shows it listens.
    for (int attempt = 0; attempt < 200 && gBarePongs == 0; ++attempt) {
      near.emit("Ping", "hello");
      const auto deadline = Clock::now() + 50ms;
      near.serveUntil([&] { return gBarePongs > 0 || Clock::now() > deadline; }, 10000);
    }
    if (gBarePongs == 0) throw std::runtime_error("the bare echo process does not answer");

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
    std::printf("  round trip median  %8.1f us / %8.1f us = %.2f (target <= 1.3)\n", m.oursMedian,
                m.bareMedian, m.oursMedian / m.bareMedian);
    std::printf("  round trip p99     %8.1f us / %8.1f us = %.2f (target <= 1.5)\n", m.oursP99, m.bareP99,
                m.oursP99 / m.bareP99);
    std::printf("  the same against bare sd-bus sending the protocol's own body (what our code adds):\n");
    std::printf("  round trip median  %8.1f us / %8.1f us = %.2f\n", m.oursMedian, m.wireMedian,
                m.oursMedian / m.wireMedian);
    std::printf("  round trip p99     %8.1f us / %8.1f us = %.2f\n", m.oursP99, m.wireP99,
                m.oursP99 / m.wireP99);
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
  stop(barePid);
  stop(busPid);
  platform::removeItem(gRoot);
  return status;
}
