/*
 * Runs dbus-daemon as a child process with a configuration written into a scratch directory. The
 * constructor writes that file, starts the daemon and then sets the environment variable; start()
 * returns once the daemon has printed its address through a pipe, so clients can connect from then
 * on. stop() ends and reaps the child but keeps the directory and address, which lets start()
 * bring the bus back in the same place. pid_ is above zero just while there is a child to signal.
 */
#include "tests/support/PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "Platform/FileSystem.h"
#include "tests/support/TemporaryHome.h"

namespace kavex::test {
namespace {

// The limits mirror the distribution's session bus, so sizes measured here hold there.
constexpr const char* kConfigTemplate =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>@ADDRESS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";

std::string configText(const std::string& address) {
  std::string text = kConfigTemplate;
  // 9 is the length of "@ADDRESS@".
  text.replace(text.find("@ADDRESS@"), 9, address);
  return text;
}

// Numbers the directories session-bus-0, session-bus-1 and so on, so a second bus in this process
// does not wipe the first one's files.
std::atomic<int> busCount{0};

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  directory_ = makeScratchDirectory("session-bus-" + std::to_string(busCount++));
  address_ = "unix:path=" + directory_ + "/socket";
  if (auto error = platform::writeFileAtomically(directory_ + "/bus.conf", configText(address_)))
    throw std::runtime_error(error->description);
  start();
  // Without the daemon's guid, so a client may reconnect to the restarted bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(),
         1);  // NOLINT(concurrency-mt-unsafe): before any thread
}

PrivateSessionBus::~PrivateSessionBus() {
  stop();
}

void PrivateSessionBus::start() {
  if (pid_ > 0) return;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const std::string config = "--config-file=" + directory_ + "/bus.conf";
  const std::string log = directory_ + "/daemon.log";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no daemon behind
    const int devNull = open("/dev/null", O_RDONLY);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(devNull, STDIN_FILENO);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    // The pipe's own ends close at exec; descriptor 3 is the copy the daemon inherits and is told
    // to print to.
    dup2(ready[1], 3);
    execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", "--nosyslog",
           "--print-address=3", static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end, a daemon that died early would not show up as end of file,
  // and the poll below would wait out its ten seconds.
  close(ready[1]);
  // The daemon prints its address once it listens.
  std::string printed;
  pollfd waiting{ready[0], POLLIN, 0};
  while (printed.find('\n') == std::string::npos && poll(&waiting, 1, 10000) > 0) {
    char buffer[256];
    const ssize_t got = read(ready[0], buffer, sizeof buffer);
    if (got <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  close(ready[0]);
  // Set before the check, so that stop() has a child to end and reap. When the constructor is what
  // called start(), its exception means no destructor runs to do it later.
  pid_ = pid;
  if (printed.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("dbus-daemon did not start; see " + log);
  }
}

void PrivateSessionBus::pause() {
  if (pid_ <= 0 || paused_) return;
  kill(pid_, SIGSTOP);
  paused_ = true;
}

void PrivateSessionBus::resume() {
  if (pid_ <= 0 || !paused_) return;
  kill(pid_, SIGCONT);
  paused_ = false;
}

void PrivateSessionBus::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // This also clears paused_, so a daemon started later does not count as paused.
  resume();  // a stopped daemon acts on the signal only once it runs again
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  unlink(socketPath().c_str());
}

void PrivateSessionBus::useUnreachableBus() {
  // The scratch directory is new and empty, so a connection attempt finds no socket file.
  const std::string address = "unix:path=" + makeScratchDirectory("no-session-bus") + "/socket";
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(),
         1);  // NOLINT(concurrency-mt-unsafe): tests run on one thread
}

}  // namespace kavex::test
