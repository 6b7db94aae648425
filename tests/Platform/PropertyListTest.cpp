// Info.plist reading: the text entries of XML and binary lists, and hostile input that must end in "no
// entries" quickly instead of a crash, a hang or an exhausted memory.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Platform/PropertyList.h"
#include "tests/Platform/BinaryPropertyListBuilder.h"
#include "tests/Platform/BundleFixtures.h"

namespace {

using kavex::test::BinaryPropertyListBuilder;
using platform::PropertyListTexts;
using platform::readPropertyListTexts;

// Two of the five entries have text values. The integer, the array and the true value are dropped
// without spoiling the rest, and the CFBundleTypeName inside the array must not appear as an entry
// of the top dictionary.
TEST(PropertyListTest, ReadsTheTextEntriesOfAnXmlDictionaryAndLeavesOtherValuesOut) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment with <dict> inside is no nesting -->
<dict>
  <key>CFBundleVersion</key><string>1.2.3</string>
  <key>CFBundleName</key><string>Kavex &amp; Palisto &#x263A;</string>
  <key>LSMinimumSystemVersion</key><integer>10</integer>
  <key>CFBundleDocumentTypes</key><array><dict><key>CFBundleTypeName</key><string>x</string></dict></array>
  <key>NSHighResolutionCapable</key><true/>
</dict>
</plist>
)";
  const std::optional<PropertyListTexts> texts = readPropertyListTexts(xml);
  ASSERT_TRUE(texts);
  // Both the named entity and the numeric character reference arrive decoded, the latter as UTF-8.
  EXPECT_EQ(*texts,
            (PropertyListTexts{{"CFBundleVersion", "1.2.3"}, {"CFBundleName", "Kavex & Palisto \u263A"}}));
}

TEST(PropertyListTest, ReadsABinaryDictionary) {
  const std::string binary = BinaryPropertyListBuilder::dictionaryOfTexts(
      {{"CFBundleIdentifier", "com.Kavex.Kavex-Palisto"}, {"CFBundleVersion", "4.5"}});
  const std::optional<PropertyListTexts> texts = readPropertyListTexts(binary);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (PropertyListTexts{{"CFBundleIdentifier", "com.Kavex.Kavex-Palisto"},
                                       {"CFBundleVersion", "4.5"}}));
}

// Binary lists keep text outside ASCII as UTF-16. Keys take the same path as values, so both are
// tried, and both come back as UTF-8.
TEST(PropertyListTest, ReadsUtf16KeysAndValues) {
  BinaryPropertyListBuilder builder;
  const auto top = builder.addDictionary(
      {{builder.addUtf16String(u"CFBundleName"), builder.addUtf16String(u"Kavex \u263A")}});
  const std::optional<PropertyListTexts> texts = readPropertyListTexts(builder.build(top));
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (PropertyListTexts{{"CFBundleName", "Kavex \u263A"}}));
}

// A binary container keeps its count in four bits of its marker byte. The value 15 says that the
// real count follows as an integer, so 40 entries take that longer form.
TEST(PropertyListTest, ReadsAContainerWithMoreThanFourteenEntries) {
  kavex::test::InfoEntries entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back("Key" + std::to_string(i), "Value" + std::to_string(i));
  const std::optional<PropertyListTexts> binary =
      readPropertyListTexts(BinaryPropertyListBuilder::dictionaryOfTexts(entries));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->size(), 40u);
  // The last entry is looked up because a misread count would shift the value references, which
  // are stored after all the key references.
  EXPECT_EQ(binary->at("Key39"), "Value39");
}

TEST(PropertyListTest, AcceptsNestingWithinTheLimit) {
  BinaryPropertyListBuilder builder;
  BinaryPropertyListBuilder::Reference inner = builder.addString("leaf");
  // Wraps the leaf from the inside out: 20 arrays, which with the top dictionary make 21 nested
  // containers.
  for (int level = 0; level < 20; ++level) inner = builder.addArray({inner});
  const auto top = builder.addDictionary(
      {{builder.addString("Deep"), inner}, {builder.addString("CFBundleVersion"), builder.addString("9")}});
  const std::optional<PropertyListTexts> texts = readPropertyListTexts(builder.build(top));
  ASSERT_TRUE(texts);
  // The deep value is no text, so it is left out, but its text neighbour is still read.
  EXPECT_EQ(*texts, (PropertyListTexts{{"CFBundleVersion", "9"}}));
}

// Makes one empty array, wraps it `levels` times and puts a dictionary on top, so there are levels
// + 2 containers in all. With 2 that is a dictionary around three arrays.
std::string deepBinaryNesting(int levels) {
  BinaryPropertyListBuilder builder;
  BinaryPropertyListBuilder::Reference inner = builder.addArray({});
  for (int level = 0; level < levels; ++level) inner = builder.addArray({inner});
  return builder.build(builder.addDictionary({{builder.addString("Deep"), inner}}));
}

// Each level holds the next one twice: 60 objects that a naive reader expands into 2^59.
std::string sharedChildren(int levels) {
  BinaryPropertyListBuilder builder;
  BinaryPropertyListBuilder::Reference inner = builder.addString("x");
  // Both elements are the same reference, so a level adds one object but doubles the paths to the
  // leaf. Three levels are three arrays with eight paths to "x".
  for (int level = 0; level < levels; ++level) inner = builder.addArray({inner, inner});
  return builder.build(builder.addDictionary({{builder.addString("Wide"), inner}}));
}

std::string cycle() {
  BinaryPropertyListBuilder builder;
  // The reference has to exist before the array's contents are known, since the array is to hold
  // itself. Following it without a depth limit or a record of visited objects would not end.
  const auto loop = builder.reserve();
  builder.replaceWithArray(loop, {loop});
  return builder.build(builder.addDictionary({{builder.addString("Loop"), loop}}));
}

// A dictionary whose key holds U+0000, at the top or as deep as `depth` containers down.
std::string keyWithNul(bool utf16, int depth) {
  BinaryPropertyListBuilder builder;
  // The explicit length 3 keeps the NUL and the "b"; without it the string would end after "a".
  const auto key =
      utf16 ? builder.addUtf16String(std::u16string(u"a\0b", 3)) : builder.addString(std::string("a\0b", 3));
  BinaryPropertyListBuilder::Reference inner = builder.addDictionary({{key, builder.addString("x")}});
  for (int level = 0; level < depth; ++level) inner = builder.addArray({inner});
  // At depth 0 the dictionary with the bad key is itself the root. Otherwise it lies inside
  // `depth` arrays under "Nested", a value that would not be returned anyway, which shows that a
  // bad key down there still rejects the whole list.
  if (depth == 0) return builder.build(inner);
  return builder.build(builder.addDictionary({{builder.addString("Nested"), inner}}));
}

// The arrays are closed properly, so the depth alone is the reason for rejecting the text.
std::string deepXmlNesting(int levels) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Deep</key>";
  for (int level = 0; level < levels; ++level) xml += "<array>";
  for (int level = 0; level < levels; ++level) xml += "</array>";
  return xml + "</dict></plist>";
}

// Works on a copy, so one good list serves several cases. `fromEnd` counts from 1 at the last
// byte. In the 32-byte trailer with its big-endian numbers, 1 is the lowest byte of the offset
// table's position, 9 that of the top object's index, and 26 the width of the offsets.
std::string withTrailerByte(std::string binary, std::size_t fromEnd, char value) {
  binary[binary.size() - fromEnd] = value;
  return binary;
}

// The bytes are a std::string because some cases hold a NUL, which a C string could not carry.
struct HostileCase {
  const char* name;
  std::string bytes;
};

TEST(PropertyListTest, HostileOrMalformedInputGivesNoEntriesAtOnce) {
  // A small valid list. The cases derived from it cut its end or change one trailer byte, so each
  // has a single defect.
  const std::string good = BinaryPropertyListBuilder::dictionaryOfTexts({{"CFBundleVersion", "1"}});
  const std::vector<HostileCase> cases = {
      {"empty", ""},
      {"not a property list", "hello, world"},
      {"binary magic alone", "bplist00"},
      {"truncated binary", good.substr(0, good.size() - 5)},
      {"top object beyond the table", withTrailerByte(good, 9, '\x7f')},
      {"offset table beyond the end", withTrailerByte(good, 1, '\x7f')},
      {"offset width 3", withTrailerByte(good, 26, '\x03')},
      {"array root",
       R"(<?xml version="1.0"?><plist version="1.0"><array><string>a</string></array></plist>)"},
      {"unclosed xml",
       R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleVersion</key><string>1)"},
      {"unterminated comment", "<plist><dict><!-- <key>"},
      {"binary nested 100000 deep", deepBinaryNesting(100'000)},
      {"binary nested one past the limit",
       deepBinaryNesting(static_cast<int>(platform::PropertyListLimits::maxDepth))},
      {"binary shared children", sharedChildren(60)},
      {"binary cycle", cycle()},
      {"utf-16 key holding U+0000", keyWithNul(true, 0)},
      {"ascii key holding NUL", keyWithNul(false, 0)},
      {"utf-16 key holding U+0000, nested", keyWithNul(true, 3)},
      {"ascii key holding NUL, nested", keyWithNul(false, 1)},
      {"xml key holding NUL",
       std::string("<plist><dict><key>CFBundleName") + '\0' + "x</key><string>a</string></dict></plist>"},
      {"xml nested 30000 deep", deepXmlNesting(30'000)},
      {"larger than the limit", std::string(platform::PropertyListLimits::maxBytes + 1, ' ')},
  };
  for (const HostileCase& hostile : cases) {
    // The inputs are already built at this point, so the time taken to make the deep lists does
    // not count.
    const auto start = std::chrono::steady_clock::now();
    // Asks for no result at all; an empty dictionary would fail here. EXPECT lets the remaining
    // cases run after a failure.
    EXPECT_FALSE(readPropertyListTexts(hostile.bytes)) << hostile.name;
    // Two seconds leave room for slow machines, yet expose a reader that expands shared children
    // one path at a time. A reader that hangs would not get as far as this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << hostile.name;
  }
}

}  // namespace
