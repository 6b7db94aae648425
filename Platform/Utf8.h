#pragma once
// UTF-8 checks and the character count that the log size limit uses.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

bool isValidUtf8(std::string_view text);

// Length in UTF-16 code units of valid UTF-8 `text`: one per character, two outside the Basic Multilingual
// Plane. An invalid byte counts as one unit, as a replacement character would.
std::size_t utf16Length(std::string_view text);

// `text` with each ill-formed sequence (each maximal invalid subpart, as the Unicode standard counts them)
// replaced by U+FFFD; valid text comes back unchanged.
std::string validUtf8(std::string_view text);

}  // namespace platform
