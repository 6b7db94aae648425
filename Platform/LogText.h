#pragma once
// Outside text inside a log line: every character that a reader or a tool takes for the end of a line is
// written visibly, so a page, a file name or a property list cannot start a line that reads as an entry.

#include <string>
#include <string_view>

namespace platform {

// `text` with each line break written as "^" and the two upper-case hex digits of each of its UTF-8 bytes:
// LF "^0A", VT "^0B", FF "^0C", CR "^0D", the separators FS, GS and RS "^1C" to "^1E", U+0085 "^C2^85",
// U+2028 "^E2^80^A8", U+2029 "^E2^80^A9", and the caret itself "^5E". Nothing else changes, so decoding
// every "^XX" gives the text back byte for byte. The caret is rare in JSON and never bare in a URL, unlike
// the backslash and the percent sign, so the page's own escapes read as they stand.
std::string escapeLineBreaks(std::string_view text);
// Whether escapeLineBreaks would change `text`: most texts need no copy.
bool needsEscaping(std::string_view text);
// `text` as escapeLineBreaks shows it: `text` itself when nothing changes, else the escaped copy, kept in
// `escaped`.
std::string_view escapedView(std::string_view text, std::string& escaped);

}  // namespace platform
