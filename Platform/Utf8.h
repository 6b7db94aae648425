#pragma once
// UTF-8 checks and the character count that the log size limit uses.

#include <cstddef>
#include <string_view>

namespace platform {

bool isValidUtf8(std::string_view text);

// Length in UTF-16 code units of valid UTF-8 `text`: one per character, two outside the Basic Multilingual
// Plane. An invalid byte counts as one unit, as a replacement character would.
std::size_t utf16Length(std::string_view text);

}  // namespace platform
