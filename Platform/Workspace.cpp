#include "Platform/Workspace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Bundle.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"

extern char** environ;

namespace platform {
namespace {

std::optional<std::string> applicationInFolder(const std::string& folder, std::string_view bundleIdentifier) {
  std::optional<std::vector<std::string>> names = contentsOfDirectory(folder);
  if (!names) return std::nullopt;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name.size() <= 4 || !name.ends_with(".app")) continue;
    const std::string path = appendingPathComponent(folder, name);
    const std::optional<Bundle> bundle = Bundle::bundleWithPath(path);
    if (bundle && bundle->bundleIdentifier() == bundleIdentifier) return path;
  }
  return std::nullopt;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The stack of the short-lived intermediate process.
class IntermediateStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  IntermediateStack()
      : memory_(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~IntermediateStack() {
    if (memory_ != MAP_FAILED) ::munmap(memory_, kSize);
  }
  IntermediateStack(const IntermediateStack&) = delete;
  IntermediateStack& operator=(const IntermediateStack&) = delete;
  bool valid() const { return memory_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(memory_) + kSize; }

 private:
  void* memory_;
};

class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t saved_;
};

struct SpawnRequest {
  const char* executable;
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attributes;
  char* const* argv;
  pid_t pid = -1;
  int error = 0;
};

// Runs in the intermediate process, which shares the caller's memory while the calling thread waits. It
// spawns the program and ends at once, so the program is orphaned and adopted by init (or the session's
// subreaper), which reaps it. Only posix_spawn runs here: everything it needs was made beforehand.
__attribute__((no_sanitize_address)) int spawnFromIntermediate(void* raw) {
  auto* request = static_cast<SpawnRequest*>(raw);
  request->error = ::posix_spawn(&request->pid, request->executable, request->actions, request->attributes,
                                 request->argv, environ);
  return 0;
}

}  // namespace

std::optional<std::string> locateApplicationWithBundleIdentifier(std::string_view bundleIdentifier) {
  if (auto path = applicationInFolder(applicationsDirectory(), bundleIdentifier)) return path;
  return applicationInFolder("/Applications", bundleIdentifier);
}

LaunchResult launchApplication(const std::string& bundlePath, const std::vector<std::string>& arguments) {
  const std::optional<Bundle> bundle = Bundle::bundleWithPath(bundlePath);
  if (!bundle) return {-1, errorFromErrno(ENOENT, "No application bundle at", bundlePath)};
  const std::optional<std::string> executable = bundle->executablePath();
  if (!executable) return {-1, errorFromErrno(ENOEXEC, "No executable named by the bundle", bundlePath)};

  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(*executable);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0 ||
      ::posix_spawn_file_actions_addchdir_np(actions.get(), "/") != 0 ||
      ::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
      ::posix_spawnattr_setflags(attributes.get(),
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    return {-1, errorFromErrno(ENOMEM, "Could not prepare the launch of", *executable)};
  }
  IntermediateStack stack;
  if (!stack.valid()) return {-1, errorFromErrno(errno, "Could not prepare the launch of", *executable)};

  SpawnRequest request{executable->c_str(), actions.get(), attributes.get(), argv.data()};
  pid_t intermediate = -1;
  {
    // No handler of the host may run in the intermediate; the program gets an empty mask of its own.
    const BlockedSignals blocked;
    // Exit signal 0: the host's SIGCHLD handling never hears of the intermediate.
    intermediate = ::clone(spawnFromIntermediate, stack.top(), CLONE_VM | CLONE_VFORK, &request);
  }
  if (intermediate < 0) return {-1, errorFromErrno(errno, "Could not launch", *executable)};
  int status = 0;
  while (::waitpid(intermediate, &status, __WCLONE) < 0 && errno == EINTR) {
  }
  if (request.error != 0) return {-1, errorFromErrno(request.error, "Could not launch", *executable)};
  return {request.pid, std::nullopt};
}

}  // namespace platform
