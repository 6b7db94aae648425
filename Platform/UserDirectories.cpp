/*
 * Works out per-user folders from environment variables, falling back on paths below the home
 * folder. A variable counts only when it holds an absolute path, and the home folder itself falls
 * back on the account entry and then on "/". Nothing is created here, and only the temporary
 * folder is checked to exist.
 */
#include "Platform/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "Platform/FileSystem.h"

namespace platform {
namespace {

// XDG base directories must be absolute; a relative value is ignored, as the XDG rules ask.
const char* absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only, as everywhere
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::string accountHomeDirectory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit, so a fixed size stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, which shows only in `found` being null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    // pw_dir points into `buffer`, so it is copied into the returned string before the buffer
    // goes.
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::string homeDirectory() {
  if (const char* home = absoluteEnvironmentPath("HOME")) return home;
  return accountHomeDirectory();
}

std::string applicationSupportDirectory() {
  if (const char* data = absoluteEnvironmentPath("XDG_DATA_HOME")) return data;
  return appendingPathComponent(homeDirectory(), ".local/share");
}

std::string applicationsDirectory() {
  return appendingPathComponent(homeDirectory(), "Applications");
}

std::string libraryDirectory() {
  return appendingPathComponent(homeDirectory(), ".local/lib");
}

std::string autostartDirectory() {
  if (const char* config = absoluteEnvironmentPath("XDG_CONFIG_HOME")) {
    return appendingPathComponent(config, "autostart");
  }
  return appendingPathComponent(homeDirectory(), ".config/autostart");
}

std::optional<std::string> temporaryDirectory() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = absoluteEnvironmentPath(name);
    if (value == nullptr || itemKind(value) != ItemKind::Directory) continue;
    // "/tmp//" becomes "/tmp/", while a bare "/" stays as it is.
    std::string path = value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path += '/';
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> runtimeDirectory() {
  if (const char* runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR")) return runtime;
  return std::nullopt;
}

}  // namespace platform
