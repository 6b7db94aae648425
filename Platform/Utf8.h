#pragma once
// UTF-8 checks, the character count that the log size limit uses, and cuts at whole characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

bool isValidUtf8(std::string_view text);
// Whether every byte of `text` is ASCII and none is zero: such a text needs neither a cut at a zero byte nor
// a repair, as most texts from a page do not.
bool isAsciiWithoutZero(std::string_view text);

// Length in UTF-16 code units of valid UTF-8 `text`: one per character, two outside the Basic Multilingual
// Plane. An invalid byte counts as one unit, as a replacement character would.
std::size_t utf16Length(std::string_view text);

// `text` with each ill-formed sequence (each maximal invalid subpart, as the Unicode standard counts them)
// replaced by U+FFFD; valid text comes back unchanged.
std::string validUtf8(std::string_view text);

// How much of `text` its first `maxCharacters` characters take: the bytes and the characters (fewer when the
// text is shorter). An invalid byte counts as one character, so a cut never splits a valid sequence.
struct Utf8Prefix {
  std::size_t bytes;
  std::size_t characters;
};
Utf8Prefix utf8Prefix(std::string_view text, std::size_t maxCharacters);

}  // namespace platform
