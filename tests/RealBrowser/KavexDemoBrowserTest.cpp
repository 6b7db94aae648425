// The built plug-in in the real browser (kavex-browser, QtWebKit): the demo page's scripted run against the
// stand-in participant on this program's private bus, checked from what the page saw and from the log
// folder; and the per-user install, found by the browser through ~/.mozilla/plugins and gone once
// uninstalled.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/RealBrowser/PluginInBrowserTest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::appearInOrder;
using kavex::test::ChildProcess;
using kavex::test::info;
using kavex::test::installParticipant;
using kavex::test::logText;

constexpr std::chrono::seconds kLongestRun{45};
constexpr const char* kBuiltPluginFolder =
    KAVEX_BUILD_DIR "/bundles/KavexPalistoEEPlugin.plugin/Contents/MacOS";

// The texts the demo page's scripted run sends.
const std::string kJoinMessage =
    R"js({"event":"join","conference":"Café Palisto ✓ Ζυρίχη","name":"Zoë Ørsted 😀",)js"
    R"js("client":"event entry page (scripted)"})js";
const std::string kRejoinMessage =
    R"js({"event":"join","conference":"Café Palisto ✓ Ζυρίχη","again":true})js";
const std::string kRefused = "threw Error: Error calling method on NPObject.";

struct Outcome {
  int status;
  std::string output;
  std::string errors;
};

Outcome run(std::vector<std::string> arguments) {
  ChildProcess child(std::move(arguments));
  const std::optional<int> status = child.waitForExit(kLongestRun);
  if (!status) child.terminate();
  return {status.value_or(-1), child.output(), child.errorOutput()};
}

// Each of `lines` stands in `text` as a line of its own, in this order.
testing::AssertionResult linesInOrder(const std::string& text, const std::vector<std::string>& lines) {
  const std::string framed = "\n" + text;
  std::size_t position = 0;
  for (const std::string& line : lines) {
    const std::size_t found = framed.find("\n" + line + "\n", position);
    if (found == std::string::npos)
      return testing::AssertionFailure() << "missing, or out of order: [" << line << "]\nin:\n" << text;
    position = found + 1 + line.size();  // the line break after it may begin the next line
  }
  return testing::AssertionSuccess();
}

using KavexDemoBrowserTest = kavex::test::PluginInBrowserTest;

TEST_F(KavexDemoBrowserTest, TheDemoPagesScriptedRunSeesEveryMethodAndTheParticipantAnswer) {
  installParticipant();
  const std::string demoPage = KAVEX_SOURCE_DIR "/demo/index.html?scripted=1&n=100&version=" KAVEX_VERSION;
  const Outcome page = run({KAVEX_BROWSER, "--timeout", "40", "--plugin-path", kBuiltPluginFolder, demoPage});
  EXPECT_EQ(page.status, 0) << page.output << page.errors;
  EXPECT_EQ(page.output.find("CHECK FAIL"), std::string::npos) << page.output;
  // Each method's result as the page got it (type and value), the callback's texts whole, the second start
  // answered by the participant that the first one launched.
  EXPECT_TRUE(linesInOrder(
      page.output,
      {
          "CHECK PASS a call without its one text throws in the page: startParticipant(): " + kRefused +
              "; sendMessageToParticipant(5): " + kRefused,
          "CHECK PASS isParticipantRunning() is the number 1 or 0: number 0",
          "CHECK PASS getParticipantVersion() is a string \"" KAVEX_VERSION "\": string \"" KAVEX_VERSION
          "\"",
          "CHECK PASS startParticipant(join message) answers 1: number 1",
          "message: " + kJoinMessage,
          std::string("CHECK PASS the join message comes back whole through "
                      "handleMessageFromParticipant: 115 UTF-16 units, 128 UTF-8 bytes, non-ASCII intact"),
          "CHECK PASS isParticipantRunning() turns 1: number 1",
          "CHECK PASS a second startParticipant() answers 1: number 1",
          "message: " + kRejoinMessage,
          "message: count 1",
          std::string("CHECK PASS the second start went over the bus to the one running "
                      "participant: answers to \"count\": [\"count 1\"]"),
          "CHECK PASS sendMessageToParticipant(text) answers 1: number 1",
          "message: 1 Grüße ✓ 😀 — Привет",
          "message: 2 Grüße ✓ 😀 — Привет",
          "message: 3 Grüße ✓ 😀 — Привет",
          "CHECK PASS printEventEntryClientLog(text) answers 1: number 1",
          "CHECK PASS sendMessageToParticipant(\"quit\") answers 1: number 1",
          "CHECK PASS isParticipantRunning() turns 0 once it has ended: number 0",
      }));
  EXPECT_NE(
      page.output.find("CHECK PASS 100 round trips of 300 bytes, page to participant to page: 100 whole"),
      std::string::npos)
      << page.output;

  // The log folder: the product's lines in order, from the instance's creation to its destruction at exit.
  const std::string log = logText();
  const std::string launchFile = *platform::temporaryDirectory() + "kavexpalisto_ee";
  EXPECT_TRUE(appearInOrder(
      log,
      {
          info("# NPP_New : Browser User Agent : # Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/602.1 "
               "(KHTML, like Gecko) kavex-browser/" KAVEX_VERSION " Version/10.0 Safari/602.1 #"),
          info("# NPP_New : Browser Version is : # 26 #"),
          info("***************** START PRINT CLIENT PROFILE ************************"),
          // The plug-in came from --plugin-path: nothing is installed in the user's plug-in folder.
          info("Exist Web Plugins : (\n)"),
          info(" Application Name : kavex-browser, Version : (null), Participant Version : " KAVEX_VERSION
               " "),
          info("***************** FINISH PRINT CLIENT PROFILE ************************"),
          info("# NPP_New : finished"),
          info("# getParticipantVersion : called"),
          info("# GetNativeClientVersion : finished, result : " KAVEX_VERSION),
          info("# startParticipant : called, message : " + kJoinMessage + " "),
          info("# startParticipant : launchFile : [" + launchFile + "] "),
          "# startParticipant : launched Process ID : [",
          "START PARTICIPANT SUCCESS",
          info("# startParticipant finished, result : 1 "),
          info("# startParticipant : called, message : " + kRejoinMessage + " "),
          "PARTICIPANT ALREADY RUNNING",
          info("# startParticipant : participant already running, send IPC"),
          info("# startParticipant finished, result : 1 "),
          info("# WebClient log : Event entry page: scripted run, Zoë ✓ wrote this line"),
          info("# NPP_Destroy : called"),
          info("# NPP_Destroy : finished"),
      }));
  EXPECT_EQ(kavex::test::occurrences(log, "launched Process ID"), 1u) << log;
  EXPECT_EQ(kavex::test::occurrences(log, " ERROR "), 2u) << "the two refused calls only\n" << log;
  // The launch file holds the first start's text, for the user alone.
  EXPECT_EQ(kavex::test::readFile(launchFile), kJoinMessage);
  struct stat status {};
  ASSERT_EQ(stat(launchFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// The installed layout as scripts/install-plugin.sh makes it, in a home of its own, with no participant
// installed there: the browser finds the plug-in from ~/.mozilla/plugins alone, and it serves the page once
// the install names the page's folder.
TEST_F(KavexDemoBrowserTest, ThePerUserInstallIsFoundFromMozillaPluginsAndGoneOnceUninstalled) {
  const std::string home = kavex::test::makeScratchDirectory("installed-home");
  const std::string pages = kavex::test::makeScratchDirectory("pages");
  const std::string page = pages + "/installed.html";
  kavex::test::writeFile(page,
                         R"html(<!doctype html><html><head><meta charset="utf-8"><title>waiting</title></head>
<body><embed id="p" type="application/x-kavexpalisto-eeplugin" width="1" height="1"><script>
window.onload = function () {
  var type = navigator.mimeTypes["application/x-kavexpalisto-eeplugin"];
  if (!type) { console.log("no plug-in for the type"); document.title = "FAIL"; return; }
  console.log("type " + type.type + " from " + type.enabledPlugin.filename);
  var p = document.getElementById("p");
  if (typeof p.isParticipantRunning !== "function") { console.log("no object"); document.title = "FAIL"; return; }
  function show(name, value) { console.log(name + ": " + typeof value + " " + JSON.stringify(value)); }
  show("isParticipantRunning", p.isParticipantRunning());
  show("getParticipantVersion", p.getParticipantVersion());
  show("printEventEntryClientLog", p.printEventEntryClientLog("installed ✓"));
  document.title = "PASS";
};
</script></body></html>)html");
  const std::vector<std::string> environment = {"env",
                                                "HOME=" + home,
                                                "XDG_DATA_HOME=" + home + "/.local/share",
                                                "XDG_CONFIG_HOME=" + home + "/.config",
                                                "MOZ_PLUGIN_PATH=",
                                                "QTWEBKIT_PLUGIN_PATH="};
  auto inHome = [&environment](std::vector<std::string> command) {
    command.insert(command.begin(), environment.begin(), environment.end());
    return run(command);
  };
  const std::string script = KAVEX_SOURCE_DIR "/scripts/install-plugin.sh";
  const std::string bundle = home + "/.local/lib/Internet Plug-Ins/KavexPalistoEEPlugin.plugin";

  // The install names the pages it serves; this page's folder is none of its default ones.
  Outcome install = inHome({"bash", script, KAVEX_BUILD_DIR});
  ASSERT_EQ(install.status, 0) << install.output << install.errors;
  const Outcome refused = inHome({KAVEX_BROWSER, "--timeout", "30", page});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output,
            "type application/x-kavexpalisto-eeplugin from KavexPalistoEEPlugin.so\nno object\n");
  install = inHome({"bash", script, "--origin", "file://" + pages + "/*", KAVEX_BUILD_DIR});
  ASSERT_EQ(install.status, 0) << install.output << install.errors;
  EXPECT_EQ(kavex::test::readFile(bundle + "/Contents/Resources/origins.json"),
            "{\n  \"origins\": [\n    \"file://" + pages + "/*\"\n  ]\n}\n");
  const Outcome found = inHome({KAVEX_BROWSER, "--timeout", "30", page});
  EXPECT_EQ(found.status, 0) << found.output << found.errors;
  EXPECT_EQ(found.output,
            "type application/x-kavexpalisto-eeplugin from KavexPalistoEEPlugin.so\n"
            "isParticipantRunning: number 0\n"
            "getParticipantVersion: string \"0\"\n"
            "printEventEntryClientLog: number 1\n");
  // The client profile lists the installed bundle and its version.
  std::string log;
  const std::string logs = home + "/.local/share/Kavex Palisto/Logs";
  for (const std::string& name : platform::contentsOfDirectory(logs).value_or(std::vector<std::string>{}))
    log += kavex::test::readFile(platform::appendingPathComponent(logs, name));
  std::string listed = "Exist Web Plugins : (\n    \"";
  listed.append(bundle).append("\"\n)");
  EXPECT_TRUE(appearInOrder(log, {info(listed), info("# Web Plugin version : " KAVEX_VERSION),
                                  info(" Application Name : kavex-browser, Version : (null), "
                                       "Participant Version : 0 "),
                                  info("# WebClient log : installed ✓")}));

  const Outcome uninstall = inHome({"bash", script, "--uninstall"});
  ASSERT_EQ(uninstall.status, 0) << uninstall.errors;
  const Outcome gone = inHome({KAVEX_BROWSER, "--timeout", "30", page});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.output, "no plug-in for the type\n");
  struct stat left {};
  EXPECT_NE(lstat(bundle.c_str(), &left), 0) << bundle;
  EXPECT_NE(lstat((home + "/.mozilla/plugins/KavexPalistoEEPlugin.so").c_str(), &left), 0);
}

}  // namespace
