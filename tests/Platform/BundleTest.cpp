// Bundles on real folders: what counts as a bundle, its entries from XML and binary Info.plist files, the
// executable it names, its display name, and the host's own bundle.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Platform/Bundle.h"
#include "Platform/FileSystem.h"
#include "tests/Platform/BundleFixtures.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::writeBundle;
using platform::Bundle;

// Real bundle folders are built under a scratch directory, opened through Bundle::bundleWithPath,
// and their entries, executable path and name compared with what was written. The fixture holds
// that directory, and a test that rewrites Info.plist opens the bundle afresh afterwards. For the
// host's own bundle, the last test copies this very test program into a bundle and runs it with
// the variable named here set. A constructor function in that copy sees the variable, writes three
// lines to the file it names and exits before GoogleTest starts; the parent then reads the file.
constexpr const char* kReportMainBundle = "KAVEX_TEST_REPORT_MAIN_BUNDLE";

// When the test program runs as a host inside a bundle, it reports its main bundle and ends before the
// tests start.
[[gnu::constructor]] void reportMainBundleWhenAsked() {
  // The value is the path of the report file. In an ordinary run it is unset, so the tests go
  // ahead.
  const char* report = std::getenv(kReportMainBundle);
  if (report == nullptr) return;
  const Bundle main = Bundle::mainBundle();
  std::ofstream out(report);
  out << main.bundlePath() << '\n'
      << main.objectForInfoDictionaryKey("CFBundleName").value_or("(none)") << '\n'
      << main.objectForInfoDictionaryKey("CFBundleVersion").value_or("(none)") << '\n';
  // _Exit neither runs destructors nor flushes streams, so the report has to be closed first or
  // its lines could be lost.
  out.close();
  std::_Exit(0);
}

std::string ownExecutable() {
  char buffer[4096];
  // readlink adds no terminating null, so the string is built from the returned length. A failure
  // returns -1 and gives an empty string.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = kavex::test::makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string dir_;
};

TEST_F(BundleTest, AFolderIsABundleAndAPlainFileOrNothingIsNot) {
  writeBundle(dir_ + "/Xml.app", {{"CFBundleVersion", "1.0"}});
  writeBundle(dir_ + "/Binary.app",
              kavex::test::BinaryPropertyListBuilder::dictionaryOfTexts({{"CFBundleVersion", "2.0"}}));
  // The file system calls return something that is true on failure, so ASSERT_FALSE here means the
  // step succeeded.
  ASSERT_FALSE(platform::createDirectory(dir_ + "/Bare.app", false));
  ASSERT_FALSE(platform::writeFileAtomically(dir_ + "/File.app", "not a folder"));
  ASSERT_EQ(::symlink((dir_ + "/Xml.app").c_str(), (dir_ + "/Link.app").c_str()), 0);

  EXPECT_EQ(Bundle::bundleWithPath(dir_ + "/Xml.app")->objectForInfoDictionaryKey("CFBundleVersion"), "1.0");
  EXPECT_EQ(Bundle::bundleWithPath(dir_ + "/Binary.app")->objectForInfoDictionaryKey("CFBundleVersion"),
            "2.0");
  EXPECT_EQ(Bundle::bundleWithPath(dir_ + "/Link.app")->objectForInfoDictionaryKey("CFBundleVersion"), "1.0");
  // A folder without Info.plist is still a bundle, just one with no entries.
  ASSERT_TRUE(Bundle::bundleWithPath(dir_ + "/Bare.app"));
  EXPECT_FALSE(Bundle::bundleWithPath(dir_ + "/Bare.app")->objectForInfoDictionaryKey("CFBundleVersion"));
  EXPECT_FALSE(Bundle::bundleWithPath(dir_ + "/File.app"));
  EXPECT_FALSE(Bundle::bundleWithPath(dir_ + "/Missing.app"));
  EXPECT_FALSE(Bundle::bundleWithPath(""));
}

TEST_F(BundleTest, AnInfoPlistThatIsNoPlainFileOrTooLargeGivesNoEntriesWithoutBlocking) {
  const std::string fifo = dir_ + "/Fifo.app";
  ASSERT_FALSE(platform::createDirectory(fifo + "/Contents", true));
  ASSERT_EQ(::mkfifo((fifo + "/Contents/Info.plist").c_str(), 0600), 0);  // a reader of it would wait forever

  const std::string huge = dir_ + "/Huge.app";
  writeBundle(huge, {{"CFBundleVersion", "1"}});
  // The 4 GiB file still begins with the valid list written above, so a missing CFBundleVersion
  // shows the file was turned down rather than found empty.
  ASSERT_EQ(::truncate((huge + "/Contents/Info.plist").c_str(), 4LL << 30), 0);  // sparse: costs no disk

  const std::string device = dir_ + "/Device.app";
  ASSERT_FALSE(platform::createDirectory(device + "/Contents", true));
  // /dev/zero reports size 0 yet never reaches an end, so a size check alone would let it through.
  ASSERT_EQ(::symlink("/dev/zero", (device + "/Contents/Info.plist").c_str()), 0);

  for (const std::string& path : {fifo, huge, device}) {
    const std::optional<Bundle> bundle = Bundle::bundleWithPath(path);
    ASSERT_TRUE(bundle) << path;
    EXPECT_FALSE(bundle->objectForInfoDictionaryKey("CFBundleVersion")) << path;
  }
}

TEST_F(BundleTest, TheExecutableMustBeAPlainNameInsideContentsMacOS) {
  struct Case {
    const char* entry;
    std::optional<std::string> executable;
  };
  const std::string bundlePath = dir_ + "/App.app";
  // No file is ever created at the accepted path: executablePath judges the name, not whether the
  // program exists.
  for (const Case& c : {Case{"Kavex Palisto", bundlePath + "/Contents/MacOS/Kavex Palisto"},
                        Case{"../../../bin/sh", std::nullopt}, Case{"sub/program", std::nullopt},
                        Case{"..", std::nullopt}, Case{"", std::nullopt}}) {
    writeBundle(bundlePath, {{"CFBundleExecutable", c.entry}});
    EXPECT_EQ(Bundle::bundleWithPath(bundlePath)->executablePath(), c.executable) << c.entry;
  }
  writeBundle(bundlePath, {{"CFBundleName", "No executable"}});
  EXPECT_FALSE(Bundle::bundleWithPath(bundlePath)->executablePath());
}

TEST_F(BundleTest, LocalizedNamePrefersTheDisplayNameThenTheNameThenTheFolder) {
  struct Case {
    kavex::test::InfoEntries entries;
    const char* name;
  };
  const std::string bundlePath = dir_ + "/Folder Name.app";
  // With no entries at all the name comes from the folder, so "Folder Name.app" gives "Folder
  // Name" without its extension.
  for (const Case& c : {Case{{{"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Named"}}, "Shown"},
                        Case{{{"CFBundleName", "Named"}}, "Named"}, Case{{}, "Folder Name"}}) {
    writeBundle(bundlePath, c.entries);
    EXPECT_EQ(Bundle::bundleWithPath(bundlePath)->localizedName(), c.name);
  }
}

TEST_F(BundleTest, MainBundleOutsideABundleIsNamedAfterTheExecutable) {
  const Bundle main = Bundle::mainBundle();
  const std::string executable = ownExecutable();
  // For "/x/y/tests" this takes "tests". With no slash, npos + 1 wraps to 0 and the whole text is
  // used.
  EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleName"), executable.substr(executable.rfind('/') + 1));
  EXPECT_FALSE(main.objectForInfoDictionaryKey("CFBundleVersion"));
  EXPECT_FALSE(main.objectForInfoDictionaryKey("CFBundleDisplayName"));
}

TEST_F(BundleTest, MainBundleOfAHostInsideABundleIsThatBundle) {
  const std::string bundlePath = dir_ + "/Host Browser.app";
  writeBundle(bundlePath, {{"CFBundleName", "Host Browser"}, {"CFBundleVersion", "42.0"}});
  const std::string host = kavex::test::installExecutable(bundlePath, "host", ownExecutable());
  const std::string report = dir_ + "/report";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If exec fails, the child must leave through _exit, or it would go on running the remaining
  // tests as a second copy. The parent would then see status 127.
  if (child == 0) {
    ::setenv(kReportMainBundle, report.c_str(), 1);
    ::execl(host.c_str(), host.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // Waiting for the child comes before reading, since the report is complete only once it has
  // exited.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(report);
  std::stringstream lines;
  lines << in.rdbuf();
  EXPECT_EQ(lines.str(), bundlePath + "\nHost Browser\n42.0\n");
}

}  // namespace
