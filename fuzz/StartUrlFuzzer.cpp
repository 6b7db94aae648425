// The link that starts the participant from any browser: any bytes as a link give a start message or a
// refusal; a message is valid UTF-8 without NUL, does not begin with "-", and is exactly the text whose link
// the input is. Any other text (UTF-8 without NUL) read from the input comes back whole from its own link.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Utf8.h"
#include "fuzz/FuzzEnvironment.h"
#include "tools/urlhandler/KavexOrvEEStartUrl.h"

using kavex::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& link :
       {std::string(input), std::string(KavexOrvEEStartUrl::kScheme) + std::string(input)}) {
    const auto read = KavexOrvEEStartUrl::startMessage(link);
    if (const auto* message = std::get_if<std::string>(&read)) {
      if (message->find('\0') != std::string::npos) fail("a start message holds a NUL");
      if (!platform::isValidUtf8(*message)) fail("a start message is not UTF-8");
      if (message->starts_with('-')) fail("a start message begins as an option does");
      if (KavexOrvEEStartUrl::linkFor(*message) != link) fail("a link taken is not the link of its message");
    } else if (std::get<KavexOrvEEStartUrl::Refusal>(read).reason.empty()) {
      fail("a refusal without its reason");
    }
  }
  if (!input.empty() && !input.starts_with('-') && input.find('\0') == std::string_view::npos &&
      platform::isValidUtf8(input)) {
    const std::string link = KavexOrvEEStartUrl::linkFor(input);
    const auto read = KavexOrvEEStartUrl::startMessage(link);
    const auto* message = std::get_if<std::string>(&read);
    if (link.size() <= KavexOrvEEStartUrl::kLongestUrl ? message == nullptr || *message != input
                                                       : message != nullptr)
      fail("a page's text does not come back whole from its link, or a link over the limit is taken");
  }
  return 0;
}
