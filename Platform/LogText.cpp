#include "Platform/LogText.h"

#include <array>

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

}  // namespace

std::string escapeLineBreaks(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t kept = 0;  // the start of the bytes not yet copied
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length =
        kMayStartEscape[static_cast<unsigned char>(text[at])] ? escapedLength(text.substr(at)) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    escaped.append(text, kept, at - kept);
    for (std::size_t i = at; i < at + length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      escaped += kEscape;
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0x0F];
    }
    at += length;
    kept = at;
  }
  escaped.append(text, kept);
  return escaped;
}

}  // namespace platform
