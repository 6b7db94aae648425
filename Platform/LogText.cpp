#include "Platform/LogText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "Platform/ByteScan.h"

namespace platform {
namespace {

constexpr char kEscape = '^';

// The length of the line break or caret that starts `rest`, 0 when it starts with neither.
std::size_t escapedLength(std::string_view rest) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  switch (byte(0)) {
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x1C:  // file, group and record separators: Python's splitlines ends lines there too
    case 0x1D:
    case 0x1E:
    case kEscape:
      return 1;
    case 0xC2:  // U+0085
      return rest.size() >= 2 && byte(1) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      return rest.size() >= 3 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

// The bytes that may start one: every other byte is copied without a closer look.
constexpr std::array<bool, 256> kMayStartEscape = [] {
  std::array<bool, 256> table{};
  for (const unsigned char byte : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '^', '\xc2', '\xe2'})
    table[byte] = true;
  return table;
}();

// Whether any of the eight bytes of `word` may start one: a byte below 0x20, '^', 0xC2 or 0xE2. Exact for the
// word as a whole (the borrows of these sums only reach bytes above one that answers yes); a word with a tab
// or another control byte is then looked at byte by byte and keeps them.
bool mayStartEscapeIn(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto holdsZero = [&](std::uint64_t value) { return (value - kOnes) & ~value & kHighs; };
  const auto holds = [&](unsigned char byte) { return holdsZero(word ^ (kOnes * byte)); };
  const std::uint64_t belowSpace = (word - kOnes * 0x20) & ~word & kHighs;
  return (belowSpace | holds('^') | holds(0xC2) | holds(0xE2)) != 0;
}

// Whether `text` holds no byte that may start a line break or the caret, looked at 16 bytes at a time: none
// below a blank (the ASCII breaks), none beyond ASCII (the others start there) and no caret. Most outside
// text is like that, and is then taken as it stands.
bool plainly(std::string_view text) {
#if defined(__SSE2__)
  if (text.size() >= 16) {
    return noBlockFlagged(text.data(), text.size(), [](__m128i block) {
      // Signed, the bytes beyond ASCII are below the blank too.
      return _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                          _mm_cmpeq_epi8(block, _mm_set1_epi8('^')));
    });
  }
#endif
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && byte != '^';
  });
}

struct Escaped {
  std::size_t at;
  std::size_t length;  // 0: there is none
};

// The first line break or caret in `text` at or after `from`. Most text holds none: it is looked at eight
// bytes at a time, and only a word that may hold one byte by byte.
Escaped nextEscaped(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size();) {
    std::uint64_t word = 0;
    if (text.size() - at >= sizeof word) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if (!mayStartEscapeIn(word)) {
        at += sizeof word;
        continue;
      }
    }
    for (const std::size_t end = std::min(text.size(), at + sizeof word); at < end; ++at) {
      if (!kMayStartEscape[static_cast<unsigned char>(text[at])]) continue;
      const std::size_t length = escapedLength(text.substr(at));
      if (length > 0) return {at, length};
    }
  }
  return {text.size(), 0};
}

// `text` escaped, its first line break or caret being `first`.
std::string escapedFrom(std::string_view text, Escaped first) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t kept = 0;  // the start of the bytes not yet copied
  for (Escaped found = first; found.length > 0; found = nextEscaped(text, kept)) {
    escaped.append(text, kept, found.at - kept);
    for (std::size_t i = found.at; i < found.at + found.length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      escaped += kEscape;
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0x0F];
    }
    kept = found.at + found.length;
  }
  escaped.append(text, kept);
  return escaped;
}

}  // namespace

bool needsEscaping(std::string_view text) {
  return !plainly(text) && nextEscaped(text, 0).length > 0;
}

std::string_view escapedView(std::string_view text, std::string& escaped) {
  if (plainly(text)) return text;
  const Escaped first = nextEscaped(text, 0);
  if (first.length == 0) return text;
  escaped = escapedFrom(text, first);
  return escaped;
}

std::string escapeLineBreaks(std::string_view text) {
  if (plainly(text)) return std::string(text);
  return escapedFrom(text, nextEscaped(text, 0));
}

}  // namespace platform
