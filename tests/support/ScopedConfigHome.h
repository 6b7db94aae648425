#pragma once
// Points XDG_CONFIG_HOME at a fresh folder for one test, so its autostart entries start empty, and back to
// the temporary home's own when the test ends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/TemporaryHome.h"

namespace kavex::test {

class ScopedConfigHome {
 public:
  ScopedConfigHome()
      : path_(makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name())) {
    ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  ~ScopedConfigHome() { ::setenv("XDG_CONFIG_HOME", (TemporaryHome::path() + "/.config").c_str(), 1); }
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

  const std::string& path() const { return path_; }
  std::string autostart() const { return path_ + "/autostart"; }

 private:
  std::string path_;
};

}  // namespace kavex::test
