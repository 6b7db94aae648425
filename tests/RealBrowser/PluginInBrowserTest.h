#pragma once
// The fixture of the tests that run the built plug-in in kavex-browser: skipped where the browser cannot
// run it (no Qt WebKit, the sanitizer build, no X display), else a private session bus, the private runtime
// folder the engine wants, and an empty log folder; a participant that a page launched and did not see end
// ends with the test. Header only: each test program says whether it is the sanitizer build.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace kavex::test {

class PluginInBrowserTest : public SessionBusTest {
 protected:
  void SetUp() override {
    if (std::string(KAVEX_BROWSER).empty())
      GTEST_SKIP() << "Qt 5 WebKit was not found; kavex-browser is not built";
#ifdef KAVEX_SANITIZED_BROWSER
    GTEST_SKIP() << "the engine loads plug-ins with RTLD_DEEPBIND, which AddressSanitizer refuses";
#endif
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run on one thread
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    SessionBusTest::SetUp();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run on one thread
    setenv("XDG_RUNTIME_DIR", (TemporaryHome::path() + "/tmp").c_str(), 1);
    platform::removeItem(logDirectory());
  }

  void TearDown() override {
    if (IsSkipped()) return;
    killLaunchedProcesses();
    SessionBusTest::TearDown();
  }
};

}  // namespace kavex::test
