// Versions of installed bundles (XML and binary Info.plist files) and discovery of installed components by
// name, with the system-log line of each match.

#include <gtest/gtest.h>

#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "tests/PimServices/ServicesTestSupport.h"
#include "tests/Platform/BinaryPropertyListBuilder.h"
#include "tests/Platform/BundleFixtures.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::BinaryPropertyListBuilder;
using kavex::test::writeBundle;
using Paths = std::vector<std::string>;

class PimCommonServicesBundlesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the name of the running test, which keeps the bundles of one test out
    // of the listings of another.
    dir_ = kavex::test::makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string dir_;
};

TEST_F(PimCommonServicesBundlesTest, VersionIsZeroWithoutABundleAndAbsentWithoutTheEntry) {
  writeBundle(dir_ + "/Xml.plugin", {{"CFBundleVersion", "3.1.4"}, {"CFBundleName", "Xml"}});
  writeBundle(dir_ + "/Binary.plugin",
              BinaryPropertyListBuilder::dictionaryOfTexts({{"CFBundleVersion", "2.7"}}));
  writeBundle(dir_ + "/NoVersion.plugin", {{"CFBundleName", "NoVersion"}});
  // The text stops inside the version string, so the bundle exists but its property list cannot be
  // parsed.
  writeBundle(dir_ + "/Malformed.plugin", "<plist><dict><key>CFBundleVersion</key><string>1");
  BinaryPropertyListBuilder hostile;  // each level holds the next twice: 2^60 objects once expanded
  BinaryPropertyListBuilder::Reference inner = hostile.addString("1");
  // A level adds one array that refers twice to the one below, so the file stays small, about
  // sixty objects, while a reader that expands references would never finish.
  for (int level = 0; level < 60; ++level) inner = hostile.addArray({inner, inner});
  writeBundle(dir_ + "/Hostile.plugin",
              hostile.build(hostile.addDictionary({{hostile.addString("CFBundleVersion"), inner}})));
  // These calls return an error value, so false means that they succeeded.
  ASSERT_FALSE(platform::createDirectory(dir_ + "/Empty.plugin", false));
  ASSERT_FALSE(platform::writeFileAtomically(dir_ + "/File.plugin", "plain"));

  struct Case {
    const char* name;
    std::optional<std::string> version;
  };
  // The answers fall into two groups. A path that is missing or is a plain file gives "0". A
  // directory gives its version text or, when the property list is absent, unreadable, without the
  // entry or holds something other than text there, no value at all. Callers can thus tell "not
  // installed" from "installed, version unknown".
  for (const Case& c :
       {Case{"Xml.plugin", "3.1.4"}, Case{"Binary.plugin", "2.7"}, Case{"NoVersion.plugin", {}},
        Case{"Malformed.plugin", {}}, Case{"Hostile.plugin", {}}, Case{"Empty.plugin", {}},
        Case{"File.plugin", "0"}, Case{"Missing.plugin", "0"}}) {
    EXPECT_EQ(PimCommonServices::applicationVersion(dir_ + "/" + c.name), c.version) << c.name;
  }
}

TEST_F(PimCommonServicesBundlesTest, ParticipantVersionReadsTheBundleInApplications) {
  const std::string bundle = kavex::test::TemporaryHome::path() + "/Applications/Kavex Palisto.app";
  // The temporary home is not private to this test, so a bundle left there would spoil the "0"
  // expected next.
  platform::removeItem(bundle);
  EXPECT_EQ(PimCommonServices::participantVersion(), "0");
  writeBundle(bundle, {{"CFBundleVersion", "7.1.0"}, {"CFBundleIdentifier", "com.Kavex.Kavex-Palisto"}});
  EXPECT_EQ(PimCommonServices::participantVersion(), "7.1.0");
  // Writing the bundle again without a version must change the answer from "7.1.0" to none, which
  // shows that the property list is read anew on a call.
  writeBundle(bundle, {{"CFBundleIdentifier", "com.Kavex.Kavex-Palisto"}});
  EXPECT_EQ(PimCommonServices::participantVersion(), std::nullopt);
  platform::removeItem(bundle);
}

// The matches in the order of the folder's listing, which discovery keeps.
Paths listingOrder(const std::string& folder, const std::string& separator,
                   const std::vector<std::string>& names) {
  Paths ordered;
  const std::vector<std::string> listing = platform::contentsOfDirectory(folder).value_or(Paths{});
  for (const std::string& name : listing) {
    // Directory order is up to the file system, so the expected order comes from a listing of the
    // same folder and not from the order of the names given.
    if (std::find(names.begin(), names.end(), name) != names.end())
      ordered.push_back(folder + separator + name);
  }
  return ordered;
}

Paths systemLogLinesFor(const Paths& paths) {
  // A log message is a blank, the full path and " : " with nothing after it.
  Paths lines;
  for (const std::string& path : paths) lines.push_back(" " + path + " : ");
  return lines;
}

TEST_F(PimCommonServicesBundlesTest, DiscoveryMatchesNameAndSuffixExactlyAndLogsEachMatch) {
  const std::string folder = dir_ + "/Internet Plug-Ins";
  // Three of these must fail on letter case or on text after the suffix: the lower-case name,
  // ".plugin.bak" and ".PLUGIN". "Other.plugin" lacks the name. "OldKavexPalistoHelper.plugin"
  // matches because the name may stand anywhere in it.
  for (const char* name : {"KavexPalisto.plugin", "kavexpalisto.plugin", "OldKavexPalistoHelper.plugin",
                           "KavexPalisto.plugin.bak", "KavexPalisto.PLUGIN", "Other.plugin"}) {
    ASSERT_FALSE(platform::createDirectory(folder + "/" + name, true));
  }
  ASSERT_FALSE(
      platform::writeFileAtomically(folder + "/KavexPalistoFile.plugin", "the kind is not examined"));
  const std::vector<std::string> matching = {"KavexPalisto.plugin", "OldKavexPalistoHelper.plugin",
                                             "KavexPalistoFile.plugin"};

  // Capture starts after the fixtures are written, so the text compared below comes from the
  // discovery call.
  kavex::test::StandardErrorCapture systemLog;
  const Paths found =
      PimCommonServices::applicationsFullPathByFolderAndPartialName(folder, "KavexPalisto", ".plugin");
  const Paths expected = listingOrder(folder, "/", matching);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(kavex::test::systemLogMessages(systemLog.text()), systemLogLinesFor(expected));
}

TEST_F(PimCommonServicesBundlesTest, AFolderEndingInASlashGivesTwoSlashesAndAMissingFolderNothing) {
  ASSERT_FALSE(platform::createDirectory(dir_ + "/KavexPalisto.plugin", false));
  kavex::test::StandardErrorCapture systemLog;
  // Folder and name are joined with a slash whatever the folder ends in; the path is not tidied,
  // and callers that compare paths as text will see both slashes.
  EXPECT_EQ(
      PimCommonServices::applicationsFullPathByFolderAndPartialName(dir_ + "/", "KavexPalisto", ".plugin"),
      Paths{dir_ + "//KavexPalisto.plugin"});
  EXPECT_EQ(PimCommonServices::applicationsFullPathByFolderAndPartialName(dir_ + "/missing", "KavexPalisto",
                                                                          ".plugin"),
            Paths{});
  // One line for two calls: the missing folder gives an empty list and logs nothing.
  EXPECT_EQ(kavex::test::systemLogMessages(systemLog.text()), Paths{" " + dir_ + "//KavexPalisto.plugin : "});
}

}  // namespace
