#pragma once
// What the messaging benchmarks share: a private dbus-daemon, child processes, and the bare sd-bus ping-pong
// that stands for the floor of a round trip (a plain connection served by sd_bus_wait/sd_bus_process, no run
// loop, no notification objects). Header only.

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

#include "Platform/FileSystem.h"
#include "bench/BareBusProtocol.h"

namespace kavex::bench {

inline const std::string kText(kTextBytes, 'x');

inline pid_t spawn(const std::vector<std::string>& arguments, int readyFd = -1) {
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

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A dbus-daemon of our own, with the distribution's session limits.
inline pid_t startPrivateBus(const std::string& directory) {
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
  // The bare baseline: the text as the only argument.
  void emit(const char* member, const std::string& text) {
    sd_bus_emit_signal(bus_, kBarePath, kBareInterface, member, "s", text.c_str());
  }
  // The protocol's own body, (s name, a{sv} {KavexJSONStringKey: text}), without any of our code.
  void emitWireForm(const char* member, const char* name, const std::string& text) {
    sd_bus_emit_signal(bus_, kBarePath, kBareInterface, member, "sa{sv}", name, 1, kWireKey, "s",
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

inline const char* readWireText(sd_bus_message* message) {
  const char* name = nullptr;
  const char* key = nullptr;
  const char* text = nullptr;
  if (sd_bus_message_read(message, "sa{sv}", &name, 1, &key, "s", &text) < 0) return nullptr;
  return text;
}

// The far end of the baselines: answers like the stand-in participant (echo, count, repeat N, silent).
[[noreturn]] inline void runBareEcho() {
  struct State {
    BareEndpoint endpoint;
    long received = 0;
  } state;
  state.endpoint.listen(
      kPing, nullptr,
      [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        auto& s = *static_cast<State*>(userdata);
        const char* text = nullptr;
        if (sd_bus_message_read(message, "s", &text) < 0) return 0;
        const long before = s.received++;
        if (std::strncmp(text, "count", 5) == 0) {
          s.endpoint.emit(kPong, "count " + std::to_string(before));
        } else if (std::strncmp(text, "repeat ", 7) == 0) {
          const long count = std::strtol(text + 7, nullptr, 10);
          for (long i = 1; i <= count; ++i) s.endpoint.emit(kPong, std::to_string(i) + " " + kText);
        } else if (std::strncmp(text, "silent", 6) != 0) {
          s.endpoint.emit(kPong, text);
        }
        return 0;
      },
      &state);
  state.endpoint.listen(
      kWirePing, kWireToEcho,
      [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        if (const char* text = readWireText(message))
          static_cast<State*>(userdata)->endpoint.emitWireForm(kWirePong, kWireToNear, text);
        return 0;
      },
      &state);
  state.endpoint.serveUntil([] { return false; });
  _exit(0);
}

// Waits for the echo process: its answer to a ping (counted by `pongs`) shows that it listens.
inline void waitForEcho(BareEndpoint& near, const long& pongs) {
  for (int attempt = 0; attempt < 200 && pongs == 0; ++attempt) {
    near.emit(kPing, "hello");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    near.serveUntil([&] { return pongs > 0 || std::chrono::steady_clock::now() > deadline; }, 10000);
  }
  if (pongs == 0) throw std::runtime_error("the bare echo process does not answer");
}

// The near end of the bare baselines and the echo process it talks to, answering once built. The echo process
// ends with this object, also when it never answered.
class BareBaseline {
 public:
  BareBaseline() : echo_{startEcho()} {
    near_.listen(kPong, nullptr, onPong, &pongs_);
    near_.listen(kWirePong, kWireToNear, onWirePong, &pongs_);
    waitForEcho(near_, pongs_);
  }
  BareBaseline(const BareBaseline&) = delete;
  BareBaseline& operator=(const BareBaseline&) = delete;

  BareEndpoint& endpoint() { return near_; }
  // Answers of either form received so far.
  long pongs() const { return pongs_; }

  void roundTrip(const std::string& text) {
    const long before = pongs_;
    near_.emit(kPing, text);
    near_.serveUntil([&] { return pongs_ > before; });
  }
  void wireFormRoundTrip(const std::string& text) {
    const long before = pongs_;
    near_.emitWireForm(kWirePing, kWireToEcho, text);
    near_.serveUntil([&] { return pongs_ > before; });
  }

 private:
  struct EchoProcess {
    pid_t pid;
    ~EchoProcess() { stop(pid); }
  };
  static pid_t startEcho() {
    const pid_t pid = fork();
    if (pid == 0) runBareEcho();
    return pid;
  }
  static int onPong(sd_bus_message* message, void* pongs, sd_bus_error*) {
    const char* text = nullptr;
    if (sd_bus_message_read(message, "s", &text) >= 0) ++*static_cast<long*>(pongs);
    return 0;
  }
  static int onWirePong(sd_bus_message* message, void* pongs, sd_bus_error*) {
    if (readWireText(message) != nullptr) ++*static_cast<long*>(pongs);
    return 0;
  }

  EchoProcess echo_;
  long pongs_ = 0;
  BareEndpoint near_;
};

inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

inline double microseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Median and p99 round trips of one of ours against the two bare baselines of the same run.
struct RoundTrips {
  double median = 0;
  double p99 = 0;
};

inline void printRoundTripRatios(RoundTrips ours, RoundTrips bare, RoundTrips wireForm, double medianTarget,
                                 double p99Target) {
  std::printf("  round trip median  %8.1f us / %8.1f us = %.2f (target <= %.1f)\n", ours.median, bare.median,
              ours.median / bare.median, medianTarget);
  std::printf("  round trip p99     %8.1f us / %8.1f us = %.2f (target <= %.1f)\n", ours.p99, bare.p99,
              ours.p99 / bare.p99, p99Target);
  std::printf("  the same against bare sd-bus sending the protocol's own body (what our code adds):\n");
  std::printf("  round trip median  %8.1f us / %8.1f us = %.2f\n", ours.median, wireForm.median,
              ours.median / wireForm.median);
  std::printf("  round trip p99     %8.1f us / %8.1f us = %.2f\n", ours.p99, wireForm.p99,
              ours.p99 / wireForm.p99);
}

}  // namespace kavex::bench
