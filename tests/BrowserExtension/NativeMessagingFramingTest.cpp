// The host's framing: frames split anywhere across reads, the length checked before anything is kept, bad
// frames refused and passed over so the stream goes on, the end of input inside a frame told apart from a
// clean one; and the writer's refusal of a message over the browser's limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"

namespace {

std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

std::string frame(const std::string& body) {
  return header(static_cast<std::uint32_t>(body.size())) + body;
}

// What the reader made of `stream` fed in pieces of `piece` bytes: each frame's JSON or "refused: reason".
std::vector<std::string> readAll(const std::string& stream, std::size_t piece, std::size_t limit = 1024) {
  NativeMessagingFrameReader reader(limit);
  std::vector<std::string> seen;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    for (const auto& item : reader.feed(std::string_view(stream).substr(at, piece))) {
      if (const auto* json = std::get_if<nlohmann::json>(&item)) {
        seen.push_back(json->dump());
      } else {
        seen.push_back("refused: " + std::get<NativeMessagingFrameReader::Refusal>(item).reason);
      }
    }
  }
  if (const auto reason = reader.finish()) seen.push_back("end: " + *reason);
  return seen;
}

TEST(NativeMessagingFrameReaderTest, FramesSplitAnywhereReadTheSame) {
  const std::string stream = frame(R"({"a":"Grüße ✓ 😀"})") + frame("[1,2]") + frame(R"("x")");
  const std::vector<std::string> expected = {R"({"a":"Grüße ✓ 😀"})", "[1,2]", R"("x")"};
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, stream.size()})
    EXPECT_EQ(readAll(stream, piece), expected) << "pieces of " << piece;
}

TEST(NativeMessagingFrameReaderTest, BadFramesAreRefusedAndTheStreamGoesOn) {
  struct Case {
    const char* name;
    std::string bad;
    std::string reason;
  };
  const Case cases[] = {
      {"over the limit", header(1025) + std::string(1025, 'x'),
       "a frame of 1025 bytes, over the limit of 1024 bytes"},
      {"not JSON", frame("{\"a\":"), "a frame that is not JSON"},
      {"empty", frame(""), "a frame that is not JSON"},
      {"not UTF-8 inside a string", frame("\"\xC3\x28\""), "a frame that is not UTF-8"},
      {"a surrogate's UTF-8 form", frame("\"\xED\xA0\x80\""), "a frame that is not UTF-8"},
      {"JSON then more", frame("{} {}"), "a frame that is not JSON"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      EXPECT_EQ(readAll(c.bad + frame("7"), piece), (std::vector<std::string>{"refused: " + c.reason, "7"}))
          << c.name << ", pieces of " << piece;
    }
  }
}

TEST(NativeMessagingFrameReaderTest, ALengthOverTheLimitIsRefusedBeforeItsBytesArrive) {
  NativeMessagingFrameReader reader(1024);
  const auto items = reader.feed(header(0xFFFFFFFFU));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NativeMessagingFrameReader::Refusal>(items[0]));
  EXPECT_EQ(*reader.finish(), "the input ended inside a frame, 4294967295 of its 4294967295 bytes missing");
}

TEST(NativeMessagingFrameReaderTest, TheEndOfInputSaysWhereItCame) {
  EXPECT_EQ(readAll("", 1), std::vector<std::string>{});
  EXPECT_EQ(readAll(frame("1"), 1), std::vector<std::string>{"1"});
  EXPECT_EQ(readAll(frame("1").substr(0, 3), 1),
            std::vector<std::string>{"end: the input ended inside a frame's length, after 3 of 4 bytes"});
  EXPECT_EQ(readAll(frame("[1,2]").substr(0, 6), 1),
            std::vector<std::string>{"end: the input ended inside a frame, 3 of its 5 bytes missing"});
}

TEST(NativeMessagingFrameWriterTest, AMessageUpToTheLimitIsFramedOneByteMoreIsRefused) {
  const NativeMessagingFrameWriter writer(-1, 16);
  EXPECT_EQ(writer.frame("0123456789abcd"), header(16) + "\"0123456789abcd\"");
  try {
    (void)writer.frame("0123456789abcde");
    ADD_FAILURE() << "no refusal";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "the message is 17 bytes of JSON, over the browser's limit of 16");
  }
}

TEST(NativeMessagingFrameWriterTest, TheLimitCountsTheJsonWithItsEscapes) {
  const NativeMessagingFrameWriter writer(-1, 16);
  // Eight quotes take 16 bytes escaped, 18 with the string's own quotes.
  EXPECT_THROW((void)writer.frame(std::string(8, '"')), std::length_error);
  // Invalid UTF-8 from outside becomes U+FFFD instead of an exception of the JSON library.
  EXPECT_EQ(writer.frame("a\xFF"), header(6) + "\"a\xEF\xBF\xBD\"");
}

}  // namespace
