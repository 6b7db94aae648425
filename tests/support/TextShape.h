#pragma once
// Checks texts against a simple shape, where '#' stands for one decimal digit (lighter than std::regex).

#include <string_view>

namespace kavex::test {

inline constexpr std::string_view kTimestampShape = "####-##-## ##:##:##.###";

inline bool matchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool fits = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

inline bool startsWithTimestamp(std::string_view text) {
  return text.size() >= kTimestampShape.size() &&
         matchesShape(text.substr(0, kTimestampShape.size()), kTimestampShape);
}

inline bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace kavex::test
