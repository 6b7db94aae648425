/*
 * Converts between a start message and its percent-encoded link, in both directions. Decoding
 * checks length, scheme and non-empty content first, then undoes the escapes byte by byte, and
 * only then judges the decoded text as a whole. Its last step encodes the result again and
 * compares that with the input, so both directions must share one set of unescaped characters. The
 * first failed check ends the work with a reason, and no partly decoded message is returned.
 */
#include "tools/urlhandler/KavexOrvEEStartUrl.h"

#include <optional>
#include <utility>

#include "Platform/Format.h"
#include "Platform/Utf8.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
}

// Takes lower-case digits too, so "%7b" decodes here and is refused later by the comparison with
// the re-encoded link.
std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// A reason is a literal or a format of numbers, which always gives a text.
KavexOrvEEStartUrl::Refusal refusal(std::optional<std::string>&& reason) {
  return {std::move(reason).value_or(std::string())};
}

}  // namespace

std::variant<std::string, KavexOrvEEStartUrl::Refusal> KavexOrvEEStartUrl::startMessage(
    std::string_view url) {
  // Checked before anything is decoded, which bounds the work; a URL of exactly kLongestUrl bytes
  // passes.
  if (url.size() > kLongestUrl) {
    return refusal(platform::format("the URL is %lu bytes, over the limit of %lu bytes",
                                    static_cast<unsigned long>(url.size()),
                                    static_cast<unsigned long>(kLongestUrl)));
  }
  if (!url.starts_with(kScheme)) return refusal("the URL does not begin with \"kavexpalisto-ee:\"");
  const std::string_view encoded = url.substr(kScheme.size());
  if (encoded.empty()) return refusal("the URL holds no start message");
  std::string message;
  message.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      // The bounds checks keep a "%" or "%4" at the very end from reading past the text; the
      // missing digit becomes nullopt.
      const std::optional<int> high = i + 1 < encoded.size() ? hexValue(encoded[i + 1]) : std::nullopt;
      const std::optional<int> low = i + 2 < encoded.size() ? hexValue(encoded[i + 2]) : std::nullopt;
      if (!high || !low) {
        // Positions count from 0 at the start of the whole URL, hence the scheme's length is
        // added.
        return refusal(platform::format("a \"%%\" at byte %lu is not followed by two hex digits",
                                        static_cast<unsigned long>(kScheme.size() + i)));
      }
      // For "%7B" this is 7 * 16 + 11 = 123, the character "{".
      message += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else if (unreserved(c)) {
      message += c;
    } else {
      return refusal(platform::format("byte %lu (0x%02X) is not percent-encoded",
                                      static_cast<unsigned long>(kScheme.size() + i),
                                      static_cast<unsigned>(static_cast<unsigned char>(c))));
    }
  }
  if (message.find('\0') != std::string::npos) return refusal("the start message holds a NUL character");
  if (!platform::isValidUtf8(message)) return refusal("the start message is not UTF-8");
  // Never a text that a program taking it as an argument could read as an option; JSON begins with { or [.
  if (message.starts_with('-')) return refusal("the start message begins with \"-\", as an option does");
  // Lower-case hex digits, or escapes of characters that need none.
  if (linkFor(message) != url) return refusal("the URL is not written as encodeURIComponent writes it");
  return message;
}

std::string KavexOrvEEStartUrl::linkFor(std::string_view message) {
  std::string link(kScheme);
  for (const char c : message) {
    if (unreserved(c)) {
      link += c;
    } else {
      // Where char is signed, a byte above 0x7F would be negative and its shift would index
      // outside kHexDigits.
      const auto byte = static_cast<unsigned char>(c);
      link += '%';
      link += kHexDigits[byte >> 4];
      link += kHexDigits[byte & 0x0F];
    }
  }
  return link;
}
