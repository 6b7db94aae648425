// The user's folders: an Info.plist of any bytes, XML or binary, read as a bundle's information list.
// Whatever the bytes, the reader answers (texts or nothing) without crashing, hanging or stopping the
// process.

#include <cstdint>
#include <string_view>

#include "Platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Nothing is made up. An XML key and its value come from bytes of their own (an entity is never longer
  // than what it stands for); a binary list may give one text as both, and a UTF-16 text grows by at most
  // half in UTF-8.
  const bool binary = bytes.starts_with("bplist00");
  const std::size_t longestText = size / 2 * 3 + 1;
  if (const auto texts = platform::readPropertyListTexts(bytes)) {
    for (const auto& [key, value] : *texts) {
      if (binary ? key.size() > longestText || value.size() > longestText : key.size() + value.size() > size)
        __builtin_trap();
    }
  }
  return 0;
}
