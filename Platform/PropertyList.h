#pragma once
// Reads the information property list of a bundle: the text entries at the top level of a property list
// whose root is a dictionary, in XML or binary form. Input from the user's folders may be hostile, so the
// structure is checked against fixed limits before the parser sees it.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using PropertyListTexts = std::map<std::string, std::string, std::less<>>;

struct PropertyListLimits {
  static constexpr std::size_t maxBytes = std::size_t{512} * 1024;
  static constexpr std::size_t maxDepth = 32;         // nesting of containers (and of XML elements)
  static constexpr std::size_t maxObjects = 100'000;  // objects after shared references are expanded
};

// The root dictionary's entries whose values are texts (other values are left out); absent when the input is
// not a property list with a dictionary root, or passes a limit.
std::optional<PropertyListTexts> readPropertyListTexts(std::string_view bytes);

}  // namespace platform
