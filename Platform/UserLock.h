#pragma once
// An exclusive lock that the processes of the calling user share by name, for work that two of them must
// not do at once. It lives in the user's runtime folder, or where a process has none of the user's own
// (XDG_RUNTIME_DIR unset, or still another user's after su or sudo -u) in a folder the caller names, and only
// in a folder that is the user's own and that no one else can write, so no other user can hold it, plant its
// file or point it elsewhere. The kernel lets go of it when its holder ends, however that ends; programs
// that the holder launches never inherit it.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Platform/Error.h"
#include "Platform/FileDescriptor.h"

namespace platform {

class UserLock {
 public:
  // Waits at most `timeout` for the lock `name` (a file name), never longer. Without a runtime folder of the
  // user's own it takes the lock in `fallbackFolder` (itself never a link), which is that folder for every
  // process of the user that has none. Answers the lock, held until it is destroyed, or why it could not be
  // had: no folder of the user's own for it, something other than a regular file of the user under that
  // name, or another holder for all of `timeout`.
  static std::variant<UserLock, Error> acquire(
      const std::string& name, std::chrono::milliseconds timeout,
      const std::optional<std::string>& fallbackFolder = std::nullopt);

  UserLock(UserLock&& other) noexcept = default;
  UserLock& operator=(UserLock&& other) noexcept = default;

 private:
  explicit UserLock(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  FileDescriptor descriptor_;  // closing the one descriptor lets go of the lock
};

}  // namespace platform
