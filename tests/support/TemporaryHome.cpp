/*
 * Builds the directory tree under /tmp, publishes it through gHome and the environment, and
 * removes it at the end. makeScratchDirectory() works below gHome, so a TemporaryHome must have
 * been constructed before it is called.
 */
#include "tests/support/TemporaryHome.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

#include "Platform/FileSystem.h"

namespace kavex::test {
namespace {
std::string gHome;
}

TemporaryHome::TemporaryHome() {
  std::string pattern = "/tmp/kavex-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  gHome = root_ + "/home";
  platform::createDirectory(gHome + "/.local/share", true);
  platform::createDirectory(gHome + "/.config", true);
  platform::createDirectory(gHome + "/tmp", true);
  platform::createDirectory(gHome + "/run", true);
  chmod((gHome + "/run").c_str(), 0700);  // a runtime folder is the user's alone
  setenv("HOME", gHome.c_str(), 1);
  setenv("XDG_DATA_HOME", (gHome + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (gHome + "/.config").c_str(), 1);
  setenv("TMPDIR", (gHome + "/tmp").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (gHome + "/run").c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  // Any value keeps the tree, even an empty one.
  if (getenv("KAVEX_KEEP_TEST_HOME") == nullptr) platform::removeItem(root_);
}

const std::string& TemporaryHome::path() {
  return gHome;
}

std::string makeScratchDirectory(const std::string& name) {
  const std::string path = gHome + "/scratch/" + name;
  // A name used a second time loses its earlier contents.
  platform::removeItem(path);
  platform::createDirectory(path, true);
  return path;
}

}  // namespace kavex::test
