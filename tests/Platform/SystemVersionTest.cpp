// Kernel releases read as major.minor.patch.

#include <gtest/gtest.h>

#include "Platform/SystemVersion.h"

namespace {

// Gives parseSystemVersion kernel release strings and checks the optional it returns: three
// numbers when at least major and minor can be read, empty otherwise. A missing patch counts as 0,
// so 6.8-rc3 reads as 6, 8, 0, and a suffix after the numbers is ignored.
TEST(SystemVersionTest, ReadsMajorMinorAndPatchOfAKernelRelease) {
  struct Case {
    const char* release;
    int major, minor, patch;
  };
  for (const Case& c : {Case{"6.1.0-18-amd64", 6, 1, 0}, Case{"6.18.44-fc-v4990", 6, 18, 44},
                        Case{"10.9.5", 10, 9, 5}, Case{"6.8-rc3", 6, 8, 0}, Case{"5.4", 5, 4, 0},
                        Case{"2.6.78-x", 2, 6, 78}, Case{"4.19.0+", 4, 19, 0}}) {
    const std::optional<platform::SystemVersion> version = platform::parseSystemVersion(c.release);
    ASSERT_TRUE(version) << c.release;
    EXPECT_EQ(version->major, c.major) << c.release;
    EXPECT_EQ(version->minor, c.minor) << c.release;
    EXPECT_EQ(version->patch, c.patch) << c.release;
  }
}

TEST(SystemVersionTest, AReleaseWithoutMajorAndMinorHasNoVersion) {
  // A number too large is not treated like a missing one: 5.4 reads with patch 0, but
  // 6.1.99999999999 has no version at all.
  for (const char* release :
       {"", "6", "6.", ".1", "abc", "-1.2", "6.-1", "6.x", "99999999999.1", "6.1.99999999999"}) {
    EXPECT_FALSE(platform::parseSystemVersion(release)) << release;
  }
}

TEST(SystemVersionTest, TheRunningKernelHasAVersion) {
  EXPECT_TRUE(platform::operatingSystemVersion());
}

}  // namespace
