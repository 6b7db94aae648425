#include "Platform/Utf8.h"

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// Answers the length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t minSecond = 0x80;
  std::uint8_t maxSecond = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) minSecond = 0xA0;  // overlong
    if (lead == 0xED) maxSecond = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) minSecond = 0x90;  // overlong
    if (lead == 0xF4) maxSecond = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < minSecond || byte(i + 1) > maxSecond) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The bytes of the ill-formed sequence at `i` that one replacement character stands for: the lead byte and
// the continuation bytes that could still have begun a valid sequence with it.
std::size_t maximalInvalidSubpart(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint8_t minSecond = 0x80;
  std::uint8_t maxSecond = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) minSecond = 0xA0;
    if (lead == 0xED) maxSecond = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) minSecond = 0x90;
    if (lead == 0xF4) maxSecond = 0x8F;
  } else {
    return 1;
  }
  std::size_t consumed = 1;
  for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
    const std::uint8_t next = byte(i + k);
    const bool fits = k == 1 ? next >= minSecond && next <= maxSecond : (next & 0xC0) == 0x80;
    if (!fits) break;
    ++consumed;
  }
  return consumed;
}

bool isAsciiWord(std::string_view text, std::size_t i) {  // the eight bytes from `i`
  std::uint64_t word;
  std::memcpy(&word, text.data() + i, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

bool isAscii(std::string_view text) {
  std::uint64_t highBits = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    highBits |= word;
  }
  for (; i < text.size(); ++i) highBits |= static_cast<std::uint8_t>(text[i]);
  return (highBits & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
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

std::size_t utf16Length(std::string_view text) {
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
