#include "Platform/UserLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Platform/FileDescriptor.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"

namespace platform {
namespace {

// A holder keeps the lock for milliseconds; a waiter looks again soon, and less often the longer it waits.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{4};

// Others may read but not write: mode 0755 passes, 0775 does not.
bool ownedByUserAlone(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder at `path`, open, when the user alone can write it; `flags` may add O_NOFOLLOW.
std::variant<FileDescriptor, Error> openOwnFolder(const std::string& path, int flags,
                                                  const std::string& what) {
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  if (folder.get() < 0) return errorFromErrno(errno, ("Could not open the " + what).c_str(), path);
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0)
    return errorFromErrno(errno, ("Could not inspect the " + what).c_str(), path);
  if (!ownedByUserAlone(status))
    return errorFromErrno(EPERM, ("Not a " + what + " that the user alone can write").c_str(), path);
  return folder;
}

// The runtime folder; else `fallbackFolder`, and where neither will do, why for both.
std::variant<FileDescriptor, Error> openLockFolder(const std::optional<std::string>& fallbackFolder,
                                                   std::string& path) {
  const std::optional<std::string> runtime = runtimeDirectory();
  std::variant<FileDescriptor, Error> folder =
      runtime ? openOwnFolder(*runtime, 0, "runtime folder")
              : Error{ENOENT, "No runtime folder: XDG_RUNTIME_DIR names no absolute path"};
  if (std::holds_alternative<FileDescriptor>(folder)) {
    path = *runtime;
    return folder;
  }
  if (!fallbackFolder) return folder;
  std::variant<FileDescriptor, Error> fallback = openOwnFolder(*fallbackFolder, O_NOFOLLOW, "lock folder");
  if (auto* error = std::get_if<Error>(&fallback)) {
    return Error{error->code,
                 std::get<Error>(folder).description + "; nor in its place: " + error->description};
  }
  path = *fallbackFolder;
  return fallback;
}

}  // namespace

std::variant<UserLock, Error> UserLock::acquire(const std::string& name, std::chrono::milliseconds timeout,
                                                const std::optional<std::string>& fallbackFolder) {
  std::string folderPath;
  std::variant<FileDescriptor, Error> opened = openLockFolder(fallbackFolder, folderPath);
  if (auto* error = std::get_if<Error>(&opened)) return std::move(*error);
  const FileDescriptor folder = std::move(std::get<FileDescriptor>(opened));

  const std::string path = appendingPathComponent(folderPath, name);
  // Relative to the folder just checked, so it cannot be swapped in between; a link is never followed.
  FileDescriptor lock(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return errorFromErrno(errno, "Could not open the lock file", path);
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0)
    return errorFromErrno(errno, "Could not inspect the lock file", path);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
    return errorFromErrno(EPERM, "Not a lock file of the user's", path);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return UserLock(std::move(lock));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errorFromErrno(errno, "Could not take the lock", path);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error{ETIMEDOUT, "The lock \"" + path + "\" was held by another process for all of " +
                                  std::to_string(timeout.count()) + " ms"};
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace platform
