#include "Platform/Utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Platform/ByteScan.h"

namespace platform {
namespace {

// What a lead byte asks of the bytes after it: the sequence's length (0 for a byte that cannot lead one) and
// the range its second byte must lie in.
struct LeadRule {
  std::size_t length;
  std::uint8_t minSecond = 0x80;
  std::uint8_t maxSecond = 0xBF;
};

LeadRule leadRule(std::uint8_t lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // overlong below
  if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates above
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // overlong below
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // beyond U+10FFFF above
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {0};
}

// How many bytes from `i` on continue the sequence that `rule` began, up to its length.
std::size_t fittingBytes(std::string_view text, std::size_t i, const LeadRule& rule) {
  std::size_t fitting = 1;
  for (std::size_t k = 1; k < rule.length && i + k < text.size(); ++k) {
    const auto next = static_cast<std::uint8_t>(text[i + k]);
    const bool fits = k == 1 ? next >= rule.minSecond && next <= rule.maxSecond : (next & 0xC0) == 0x80;
    if (!fits) break;
    ++fitting;
  }
  return fitting;
}

// Answers the length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const LeadRule rule = leadRule(static_cast<std::uint8_t>(text[i]));
  if (rule.length <= 1) return rule.length;
  return fittingBytes(text, i, rule) == rule.length ? rule.length : 0;
}

// The bytes of the ill-formed sequence at `i` that one replacement character stands for: the lead byte and
// the continuation bytes that could still have begun a valid sequence with it.
std::size_t maximalInvalidSubpart(std::string_view text, std::size_t i) {
  const LeadRule rule = leadRule(static_cast<std::uint8_t>(text[i]));
  return rule.length == 0 ? 1 : fittingBytes(text, i, rule);
}

bool isAsciiWord(std::string_view text, std::size_t i) {  // the eight bytes from `i`
  std::uint64_t word;
  std::memcpy(&word, text.data() + i, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// Every log line is asked this, so it reads 16 bytes at a time where it can: the high bits of all of them
// gathered in one register and looked at once at the end.
bool isAscii(std::string_view text) {
  const char* const bytes = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  if (size >= 16) return noBlockFlagged(bytes, size, [](__m128i block) { return block; });
#endif
  std::uint64_t highBits = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    highBits |= word;
  }
  if (i < size) {
    // The last eight bytes, overlapping those already read, when there are eight.
    std::uint64_t word = 0;
    if (size >= 8) {
      std::memcpy(&word, bytes + size - 8, sizeof word);
    } else {
      std::memcpy(&word, bytes, size);
    }
    highBits |= word;
  }
  return (highBits & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool isAsciiWithoutZero(std::string_view text) {
  const char* const bytes = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Signed, the bytes beyond ASCII are below one, as zero is.
  if (size >= 16)
    return noBlockFlagged(bytes, size, [](__m128i block) { return _mm_cmplt_epi8(block, _mm_set1_epi8(1)); });
#endif
  return std::all_of(bytes, bytes + size, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != 0 && byte < 0x80;
  });
}

bool isValidUtf8(std::string_view text) {
  if (isAscii(text)) return true;  // most texts, found 16 bytes at a time
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && isAsciiWord(text, i)) {
      i += 8;
      continue;
    }
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += maximalInvalidSubpart(text, i);
    }
  }
  return out;
}

[[gnu::hot]] std::size_t utf16Length(std::string_view text) {
  // Most log lines are ASCII through and through: one unit per byte, found without a branch per word.
  if (isAscii(text)) return text.size();
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && isAsciiWord(text, i)) {
      units += 8;
      i += 8;
      continue;
    }
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      ++units;
      ++i;
    } else {
      units += length == 4 ? 2 : 1;
      i += length;
    }
  }
  return units;
}

Utf8Prefix utf8Prefix(std::string_view text, std::size_t maxCharacters) {
  std::size_t bytes = 0;
  std::size_t characters = 0;
  while (bytes < text.size() && characters < maxCharacters) {
    const std::size_t length = sequenceLength(text, bytes);
    bytes += length == 0 ? 1 : length;
    ++characters;
  }
  return {bytes, characters};
}

}  // namespace platform
