#include "Platform/Workspace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Platform/Bundle.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::chrono::milliseconds kLongestWaitUntilRunning{100};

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
  const posix_spawn_file_actions_t* get() const { return &actions_; }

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
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// How a launched program starts: standard input (and, discarded, output and error) on /dev/null, no
// descriptor of ours beyond them, in "/", in a session of its own, every signal let through and at its
// default. The same for every launch, so made once for each way of handling the output: the C library asks
// the descriptor limit again for each action added.
class SpawnSetup {
 public:
  static const SpawnSetup& forOutput(LaunchOutput output) {
    static const SpawnSetup inherited(false);
    static const SpawnSetup discarded(true);
    return output == LaunchOutput::Discarded ? discarded : inherited;
  }
  bool ready() const { return ready_; }
  const posix_spawn_file_actions_t* actions() const { return actions_.get(); }
  const posix_spawnattr_t* attributes() const { return attributes_.get(); }

 private:
  explicit SpawnSetup(bool discardOutput) {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ready_ =
        ::posix_spawn_file_actions_addopen(actions_.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        (!discardOutput ||
         (::posix_spawn_file_actions_addopen(actions_.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
          ::posix_spawn_file_actions_adddup2(actions_.get(), STDOUT_FILENO, STDERR_FILENO) == 0)) &&
        ::posix_spawn_file_actions_addclosefrom_np(actions_.get(), STDERR_FILENO + 1) == 0 &&
        ::posix_spawn_file_actions_addchdir_np(actions_.get(), "/") == 0 &&
        ::posix_spawnattr_setsigmask(attributes_.get(), &none) == 0 &&
        ::posix_spawnattr_setsigdefault(attributes_.get(), &all) == 0 &&
        ::posix_spawnattr_setflags(attributes_.get(),
                                   POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }

  SpawnFileActions actions_;
  SpawnAttributes attributes_;
  bool ready_ = false;
};

// The executable that a bundle names, read from its Info.plist again only when that file is another or has
// changed (its identity, size and times), as a new version of the application makes it: every launch read
// and parsed it.
class BundleExecutables {
 public:
  static std::optional<std::string> of(const std::string& bundlePath) {
    static BundleExecutables known;
    return known.lookUp(bundlePath);
  }

 private:
  struct Known {
    std::string bundlePath;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    std::optional<std::string> executable;
  };

  static bool same(const Known& known, const struct stat& info) {
    return known.device == info.st_dev && known.inode == info.st_ino && known.size == info.st_size &&
           known.modified.tv_sec == info.st_mtim.tv_sec && known.modified.tv_nsec == info.st_mtim.tv_nsec &&
           known.changed.tv_sec == info.st_ctim.tv_sec && known.changed.tv_nsec == info.st_ctim.tv_nsec;
  }

  std::optional<std::string> lookUp(const std::string& bundlePath) {
    struct stat info {};
    const bool hasInfo = ::stat(infoPropertyListPath(bundlePath).c_str(), &info) == 0;
    {
      const std::lock_guard lock(mutex_);
      if (hasInfo && known_ && known_->bundlePath == bundlePath && same(*known_, info))
        return known_->executable;
    }
    const std::optional<Bundle> bundle = Bundle::bundleWithPath(bundlePath);
    if (!bundle) return std::nullopt;
    std::optional<std::string> executable = bundle->executablePath();
    if (hasInfo) {
      const std::lock_guard lock(mutex_);
      known_ =
          Known{bundlePath, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, executable};
    }
    return executable;
  }

  std::mutex mutex_;
  std::optional<Known> known_;
};

// Reaps the programs that launches start, each when it ends, from the run loop (the GLib default main
// context), so no zombie stays and the host's SIGCHLD handling is left alone: no handler is installed and
// only our own children are ever waited for, each by its pidfd, or by its pid where the kernel gives no
// pidfd (an older kernel, a sandbox that refuses the call, no descriptor left).
//
// While a program may still need reaping, the module holds a reference to itself, so a host that unloads
// it meanwhile leaves the code that those sources call; the last reap hands the reference to the run loop
// to drop (dlclose has the form of a GLib source callback, so no code of ours runs once it has).
class ChildReaper {
 public:
  static ChildReaper& shared() {
    // Destroyed with the program or the unloaded module, so no source of ours outlives our code. At exit,
    // programs still running are handed by the kernel to init (or the session's subreaper), which reaps them.
    static ChildReaper reaper;
    return reaper;
  }

  ~ChildReaper() {
    const std::lock_guard lock(mutex_);
    for (const Watched& child : children_) {
      if (child.source != nullptr) forget(child);
    }
    if (pollSource_ != nullptr) {
      g_source_destroy(pollSource_);
      g_source_unref(pollSource_);
    }
  }

  void watch(pid_t pid) {
    // The system call itself: this C library's header declares pidfd_open without C linkage.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by nature
    const std::lock_guard lock(mutex_);
    if (children_.empty()) holdModule();
    if (pidfd < 0) {
      children_.push_back({pid, -1, nullptr});
      if (pollSource_ == nullptr) {
        // Once a second, coalesced with the host's own second timers: a program runs for long.
        pollSource_ = g_timeout_source_new_seconds(1);
        g_source_set_callback(pollSource_, &pollChildren, this, nullptr);
        g_source_attach(pollSource_, nullptr);
      }
      return;
    }
    GSource* source = g_unix_fd_source_new(pidfd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(childEnded), this, nullptr);
    children_.push_back({pid, pidfd, source});
    g_source_attach(source, nullptr);
  }

 private:
  struct Watched {
    pid_t pid;
    int pidfd;        // -1: polled by pid
    GSource* source;  // the pidfd's source; none when polled
  };

  static void forget(const Watched& child) {
    g_source_destroy(child.source);
    g_source_unref(child.source);
    ::close(child.pidfd);
  }

  static gboolean childEnded(gint pidfd, GIOCondition, gpointer self) {
    siginfo_t info{};
    // Fails harmlessly when the host reaped the child first.
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    auto* reaper = static_cast<ChildReaper*>(self);
    const std::lock_guard lock(reaper->mutex_);
    auto& children = reaper->children_;
    const auto found = std::find_if(children.begin(), children.end(),
                                    [&](const Watched& child) { return child.pidfd == pidfd; });
    if (found != children.end()) {
      g_source_unref(found->source);  // the context drops its own reference as this answers "remove"
      ::close(found->pidfd);
      children.erase(found);
    }
    reaper->releaseModuleWhenDone();
    return G_SOURCE_REMOVE;
  }

  static gboolean pollChildren(gpointer self) {
    auto* reaper = static_cast<ChildReaper*>(self);
    const std::lock_guard lock(reaper->mutex_);
    auto& children = reaper->children_;
    std::erase_if(children, [](const Watched& child) {
      if (child.pidfd >= 0) return false;
      const pid_t reaped = ::waitpid(child.pid, nullptr, WNOHANG);
      return reaped == child.pid || (reaped < 0 && errno == ECHILD);  // ended, or the host reaped it first
    });
    const bool polling =
        std::any_of(children.begin(), children.end(), [](const Watched& child) { return child.pidfd < 0; });
    reaper->releaseModuleWhenDone();
    if (polling) return G_SOURCE_CONTINUE;
    g_source_unref(reaper->pollSource_);  // the context drops its own reference as this answers "remove"
    reaper->pollSource_ = nullptr;
    return G_SOURCE_REMOVE;
  }

  // With mutex_ held. No reference is taken when the code is the program's own.
  void holdModule() {
    if (moduleReference_ != nullptr) return;
    Dl_info info{};
    link_map* object = nullptr;
    if (::dladdr1(reinterpret_cast<const void*>(&ChildReaper::shared), &info,
                  reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr || object == nullptr)
      return;
    // The program's own code has no name of its own there, and is never unloaded: a look at its file by that
    // name (which dlopen would take) is spared.
    if (object->l_name == nullptr || object->l_name[0] == '\0') return;
    moduleReference_ = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }

  // With mutex_ held, from a source's callback.
  void releaseModuleWhenDone() {
    if (!children_.empty() || moduleReference_ == nullptr) return;
    g_idle_add(&::dlclose, moduleReference_);
    moduleReference_ = nullptr;
  }

  std::mutex mutex_;
  std::vector<Watched> children_;
  GSource* pollSource_ = nullptr;
  void* moduleReference_ = nullptr;
};

// The spawn returns as the child lets go of our memory, which the kernel does a moment before it makes the
// new program the child's executable; a running check in between would not count the child. Done once the
// child's executable is the bundle's, or anything but ours (the interpreter of a script); bounded, for a
// kernel that names it otherwise.
void waitUntilRunning(pid_t pid, const std::string& executable) {
  struct stat wanted {};
  // The launching program's own file stays the same for its life.
  static const std::optional<struct stat> ownFile = []() -> std::optional<struct stat> {
    struct stat file {};
    if (::stat("/proc/self/exe", &file) != 0) return std::nullopt;
    return file;
  }
  ();
  if (!ownFile || ::stat(executable.c_str(), &wanted) != 0) return;
  const struct stat& launcher = *ownFile;
  char processExecutable[sizeof "/proc//exe" + 20];
  // Not std::to_string: its digit table is a unique symbol, which would keep a module loaded for good.
  (void)std::snprintf(processExecutable, sizeof processExecutable, "/proc/%d/exe", static_cast<int>(pid));
  const auto deadline = std::chrono::steady_clock::now() + kLongestWaitUntilRunning;
  for (;;) {
    struct stat running {};
    if (::stat(processExecutable, &running) != 0) return;  // ended already
    const auto is = [&](const struct stat& file) {
      return running.st_dev == file.st_dev && running.st_ino == file.st_ino;
    };
    if (is(wanted) || !is(launcher)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

std::optional<std::string> locateApplicationWithBundleIdentifier(std::string_view bundleIdentifier) {
  if (auto path = applicationInFolder(applicationsDirectory(), bundleIdentifier)) return path;
  return applicationInFolder("/Applications", bundleIdentifier);
}

LaunchResult launchApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                               LaunchOutput output) {
  if (itemKind(bundlePath) != ItemKind::Directory)
    return {-1, errorFromErrno(ENOENT, "No application bundle at", bundlePath)};
  const std::optional<std::string> executable = BundleExecutables::of(bundlePath);
  if (!executable) return {-1, errorFromErrno(ENOEXEC, "No executable named by the bundle", bundlePath)};

  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(*executable);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const SpawnSetup& setup = SpawnSetup::forOutput(output);
  if (!setup.ready()) return {-1, errorFromErrno(ENOMEM, "Could not prepare the launch of", *executable)};
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, executable->c_str(), setup.actions(), setup.attributes(),
                                      argv.data(), environ)) {
    return {-1, errorFromErrno(error, "Could not launch", *executable)};
  }
  ChildReaper::shared().watch(pid);
  waitUntilRunning(pid, *executable);
  return {pid, std::nullopt};
}

}  // namespace platform
