// Extended attributes are read and removed on the object itself: through a symbolic link, never on its
// target.

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/ExtendedAttributes.h"
#include "Platform/FileSystem.h"
#include "tests/support/TemporaryHome.h"

namespace {

// Sets a real attribute on a file with the raw system call, then reads its size and removes it
// through the platform helpers, once by a symbolic link and once by the file's own path. The order
// matters: the attempts through the link come first, while the attribute is still there to be
// lost.
constexpr const char* kName = "user.com.apple.quarantine";

TEST(ExtendedAttributesTest, SizeAndRemovalTouchTheObjectItselfNotALinksTarget) {
  const std::string dir = kavex::test::makeScratchDirectory("xattr");
  const std::string file = dir + "/file";
  const std::string link = dir + "/link";
  ASSERT_FALSE(platform::writeFileAtomically(file, "x"));
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // The value is six bytes without a terminator, the size read back below. Where the file system
  // refuses user attributes, nothing later could be tested.
  if (::setxattr(file.c_str(), kName, "0081;1", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
  }

  EXPECT_EQ(platform::extendedAttributeSize(file, kName), 6);
  EXPECT_EQ(platform::extendedAttributeSize(link, kName), -1);
  const std::optional<platform::Error> throughLink = platform::removeExtendedAttribute(link, kName);
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(platform::extendedAttributeSize(file, kName), 6) << "the target lost its attribute";

  EXPECT_FALSE(platform::removeExtendedAttribute(file, kName));
  EXPECT_EQ(platform::extendedAttributeSize(file, kName), -1);
  const std::optional<platform::Error> again = platform::removeExtendedAttribute(file, kName);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, ENODATA);
  EXPECT_EQ(again->description, std::strerror(ENODATA));
}

}  // namespace
