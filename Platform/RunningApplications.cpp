/*
 * Walks /proc to find the effective user's processes whose executable lies in a bundle, and
 * answers either the applications with a given identifier or whether one bundle is running.
 * ProcessDirectory does the walk and hands each match to a visitor, which can end it early;
 * ScanCache spares the visitor repeated work on a path it has already met. Both live for a single
 * call, so an answer is a snapshot: a process in it may already have ended.
 */
#include "Platform/RunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "Platform/Bundle.h"

namespace platform {
namespace {

constexpr std::size_t kMaxProcessNameLength = 20;  // the digits of any process id

class ProcessDirectory {
 public:
  ProcessDirectory() {
    const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    directory_ = ::fdopendir(fd);
    // On success the stream owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed here.
    if (directory_ == nullptr) ::close(fd);
  }
  ~ProcessDirectory() {
    if (directory_ != nullptr) ::closedir(directory_);
  }
  ProcessDirectory(const ProcessDirectory&) = delete;
  ProcessDirectory& operator=(const ProcessDirectory&) = delete;

  // Calls `visit(pid, bundlePath)` for each process of the effective user whose executable lies in a bundle;
  // stops when it answers false.
  template <class Visit>
  void forEachBundledProcess(Visit&& visit) {
    // Without /proc nothing is visited, so the callers answer an empty list or false.
    if (directory_ == nullptr) return;
    const int fd = ::dirfd(directory_);
    const uid_t user = ::geteuid();
    char linkPath[kMaxProcessNameLength + sizeof "/exe"];
    char target[PATH_MAX];
    while (const dirent* entry = ::readdir(directory_)) {  // NOLINT(concurrency-mt-unsafe): ours alone
      const std::size_t nameLength = std::strlen(entry->d_name);
      if (nameLength > kMaxProcessNameLength || !isProcessName(entry->d_name)) continue;
      std::memcpy(linkPath, entry->d_name, nameLength);
      // The copied size includes the terminating NUL: "1234" becomes "1234/exe", and a 20-digit
      // name fills all 25 bytes.
      std::memcpy(linkPath + nameLength, "/exe", sizeof "/exe");
      const ssize_t length = ::readlinkat(fd, linkPath, target, sizeof target);
      // readlinkat cuts a long target without an error, so a full buffer counts as cut and is
      // skipped, as is a process whose link can't be read.
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
      const std::string_view executable(target, static_cast<std::size_t>(length));
      // Cheap text test first: most processes are not bundled, and for those this costs no further call.
      const std::optional<std::string_view> bundlePath = bundlePathHoldingExecutable(executable);
      if (!bundlePath) continue;
      struct stat owner {};
      if (::fstatat(fd, entry->d_name, &owner, 0) != 0 || owner.st_uid != user) continue;
      if (!visit(std::atoi(entry->d_name), *bundlePath)) return;
    }
  }

 private:
  static bool isProcessName(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
      if (*name < '0' || *name > '9') return false;
    }
    return true;
  }

  DIR* directory_ = nullptr;
};

// Bundles seen during one scan, so several copies of one application read its Info.plist once.
template <class Value>
class ScanCache {
 public:
  // The reference holds only until the next call, since adding an entry may move the others.
  template <class Make>
  const Value& find(std::string_view key, Make&& make) {
    for (const auto& [seen, value] : entries_) {
      if (seen == key) return value;
    }
    std::string path(key);
    Value value = make(path);
    return entries_.emplace_back(std::move(path), std::move(value)).second;
  }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

}  // namespace

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
  std::vector<RunningApplication> found;
  ScanCache<std::optional<Bundle>> bundles;
  ProcessDirectory().forEachBundledProcess([&](int pid, std::string_view bundlePath) {
    // A path that yields no bundle is cached too, as an empty optional, so it is tried once per
    // scan.
    const std::optional<Bundle>& bundle =
        bundles.find(bundlePath, [](const std::string& path) { return Bundle::bundleWithPath(path); });
    if (bundle && bundle->bundleIdentifier() == bundleIdentifier) {
      found.push_back({pid, bundle->bundlePath(), bundle->localizedName()});
    }
    return true;
  });
  return found;
}

bool isApplicationRunningFromBundle(const std::string& bundlePath) {
  struct stat wanted {};
  if (bundlePath.empty() || ::stat(bundlePath.c_str(), &wanted) != 0) return false;
  bool running = false;
  ScanCache<bool> sameObject;
  ProcessDirectory().forEachBundledProcess([&](int, std::string_view candidate) {
    running = sameObject.find(candidate, [&](const std::string& path) {
      struct stat status {};
      // Device and inode are compared rather than text, so a path through a symbolic link still
      // matches.
      return ::stat(path.c_str(), &status) == 0 && status.st_dev == wanted.st_dev &&
             status.st_ino == wanted.st_ino;
    });
    return !running;
  });
  return running;
}

}  // namespace platform
