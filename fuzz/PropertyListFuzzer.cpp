// The user's folders: an Info.plist of any bytes, XML or binary, read as a bundle's information list.
// Whatever the bytes, the reader answers (texts or nothing) without crashing, hanging or stopping the
// process.

#include <cstdint>
#include <string_view>

#include "Platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto texts = platform::readPropertyListTexts(bytes)) {
    for (const auto& [key, value] : *texts) {
      if (key.size() + value.size() > size) __builtin_trap();  // nothing is made up
    }
  }
  return 0;
}
