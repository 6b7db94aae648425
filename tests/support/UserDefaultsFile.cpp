/*
 * Replaces the defaults file from a child shell, then polls this process's store until the change
 * arrives. setLogLevelThreshold() builds on replaceUserDefaultsAndWait(), which replaces the whole
 * file, so keys set by an earlier call are gone unless given again.
 */
#include "tests/support/UserDefaultsFile.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace kavex::test {

std::string userDefaultsPath() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  return platform::appendingPathComponent(configHome != nullptr ? configHome : "",
                                          "Kavex Palisto/defaults.conf");
}

void writeUserDefaultsAsAnotherProgram(const std::string& contents) {
  const std::string path = userDefaultsPath();
  platform::createDirectory(path.substr(0, path.rfind('/')), true);
  // The temporary name carries the shell's process id and lies beside the target, so mv is a plain
  // rename and no reader sees half a file. '%s' keeps percent signs and backslashes in the
  // contents literal.
  const char* script = R"(printf '%s' "$1" > "$2.new.$$" && mv -f "$2.new.$$" "$2")";
  // The second "sh" becomes $0, which makes the contents $1 and the path $2.
  const char* argv[] = {"/bin/sh", "-c", script, "sh", contents.c_str(), path.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the shell could not write " << path;
}

void replaceUserDefaultsAndWait(const std::string& lines) {
  // A new number for each call, so the marker of an earlier call cannot end the wait.
  static int generation = 0;
  ++generation;
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  ASSERT_NE(defaults, nullptr);
  // `lines` has to end with a newline when not empty, or the marker would run into its last entry.
  writeUserDefaultsAsAnotherProgram("# written by the tests\n[Defaults]\n" + lines +
                                    "TestGeneration=" + std::to_string(generation) + "\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (defaults->integerForKey("TestGeneration") != generation) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the store never saw generation " << generation;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void setLogLevelThreshold(const std::optional<std::string>& value) {
  replaceUserDefaultsAndWait(value ? "PimLogLevel=" + *value + "\n" : std::string());
}

}  // namespace kavex::test
