// kavex-browser on small real pages: what the page writes to its console reaches standard output whole and in
// order, the title's verdict becomes the exit status, and the screenshot is the whole page.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::ChildProcess;

constexpr std::chrono::seconds kLongestRun{60};

class KavexBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KAVEX_BROWSER).empty())
      GTEST_SKIP() << "Qt 5 WebKit was not found; kavex-browser is not built";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run on one thread
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    pages_ = kavex::test::makeScratchDirectory("pages");
    // The engine wants a private runtime folder; the temporary home has one.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run on one thread
    setenv("XDG_RUNTIME_DIR", (kavex::test::TemporaryHome::path() + "/tmp").c_str(), 1);
  }

  std::string page(const std::string& name, const std::string& script, const std::string& body = {}) {
    std::string path = pages_ + "/" + name;
    kavex::test::writeFile(path,
                           "<!doctype html><html><head><meta charset=\"utf-8\"><title>waiting</title></head>"
                           "<body style=\"margin:0\">" +
                               body + "<script>" + script + "</script></body></html>");
    return path;
  }

  struct Run {
    int status;
    std::string output;
    std::string errors;
  };

  static Run browse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KAVEX_BROWSER);
    ChildProcess browser(arguments);
    const std::optional<int> status = browser.waitForExit(kLongestRun);
    if (!status) browser.terminate();
    return {status.value_or(-1), browser.output(), browser.errorOutput()};
  }

  std::string pages_;
};

TEST_F(KavexBrowserTest, TheTitlesVerdictIsTheExitStatus) {
  struct Case {
    const char* title;
    int status;
  };
  const Case cases[] = {
      {"PASS", 0},    {"PASS: 12 checks", 0}, {"FAIL: 1 of 12 checks failed", 1},
      {"FAIL", 1},    {"PASSWORD reset", 2},  // not the word PASS: no verdict, so the time-out ends it
      {"Loading", 2},
  };
  for (const Case& c : cases) {
    const std::string script =
        "setTimeout(function () { document.title = '" + std::string(c.title) + "'; }, 50);";
    const Run run = browse({"--timeout", "3", page("verdict.html", script)});
    EXPECT_EQ(run.status, c.status) << c.title << "\n" << run.errors;
  }
}

TEST_F(KavexBrowserTest, APageThatCannotBeOpenedOrABadCommandLineFails) {
  EXPECT_EQ(browse({pages_ + "/absent.html"}).status, 3);
  EXPECT_EQ(browse({"--timeout", "soon", page("any.html", "")}).status, 64);
  EXPECT_EQ(browse({"--bogus", page("any.html", "")}).status, 64);
  EXPECT_EQ(browse({}).status, 64);
}

// Qt would abort on a display it cannot open; the browser says so with its own status, which the main job
// reads to fall back to Xvfb.
TEST_F(KavexBrowserTest, ADisplayThatCannotBeOpenedIsItsOwnStatusNotACrash) {
  const char* current = getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): one thread
  ASSERT_NE(current, nullptr);
  const std::string display = current;
  setenv("DISPLAY", ":4093", 1);  // NOLINT(concurrency-mt-unsafe): one thread
  const Run run = browse({page("any.html", "")});
  setenv("DISPLAY", display.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.errors.find("cannot open the X display :4093"), std::string::npos) << run.errors;
}

TEST_F(KavexBrowserTest, ConsoleMessagesReachStandardOutputWholeAndInOrder) {
  const std::string script =
      "console.log('first line');"
      "console.log('Grüße ✓ 😀 Привет');"
      "console.log('query ' + location.search + ' fragment ' + location.hash);"
      "console.log(typeof navigator.plugins + ' ' + /AppleWebKit\\/[0-9.]+/.exec(navigator.userAgent)[0]);"
      "alert('an alert blocks nothing');"
      "console.log('after the alert');"
      "setTimeout(function () { console.log('last line'); document.title = 'PASS'; }, 50);";
  const Run run = browse({page("console.html", script) + "?scripted=1&n=3#run"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.output,
            "first line\n"
            "Grüße ✓ 😀 Привет\n"
            "query ?scripted=1&n=3 fragment #run\n"
            "object AppleWebKit/602.1\n"
            "after the alert\n"
            "last line\n");
  EXPECT_NE(run.errors.find("alert: an alert blocks nothing"), std::string::npos) << run.errors;
}

// Width and height from a PNG file's header chunk, or {0, 0} when it is not a PNG.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& bytes) {
  static const std::string signature = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.compare(0, signature.size(), signature) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto word = [&bytes](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

TEST_F(KavexBrowserTest, TheScreenshotIsTheWholePageAtTheVerdict) {
  const std::string shot = pages_ + "/shot.png";
  const std::string script = "document.title = 'FAIL: still a picture';";
  const Run run = browse({"--size", "640x480", "--screenshot", shot,
                          page("tall.html", script, "<div style=\"height:1500px;background:#246\"></div>")});
  EXPECT_EQ(run.status, 1) << run.errors;
  const auto [width, height] = pngSize(kavex::test::readFile(shot));
  EXPECT_EQ(width, 640u);
  EXPECT_GE(height, 1500u);
}

TEST_F(KavexBrowserTest, ATimeOutStillLeavesAScreenshot) {
  const std::string shot = pages_ + "/timeout.png";
  const Run run = browse({"--timeout", "1", "--screenshot", shot, page("silent.html", "")});
  EXPECT_EQ(run.status, 2) << run.errors;
  EXPECT_NE(run.errors.find("no verdict after 1 s"), std::string::npos) << run.errors;
  EXPECT_GT(pngSize(kavex::test::readFile(shot)).first, 0u);
}

}  // namespace
