/*
 * Sorts a parsed message by its "type" into the request variant that the host dispatches on. A
 * missing or non-string member becomes an empty optional, left for the receiver to judge.
 */
#include "BrowserExtension/host/NativeMessagingRequest.h"

#include <limits>
#include <string_view>

#include "Platform/Utf8.h"

namespace {

std::optional<std::string> textMember(const nlohmann::json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return std::nullopt;
  const std::string_view text = found->get_ref<const std::string&>();
  // The text ends at its first NUL: "ab\0cd" gives "ab". Without one, find() answers npos and
  // substr() keeps it whole.
  return platform::validUtf8(text.substr(0, text.find('\0')));
}

}  // namespace

NativeMessagingRequest decodeNativeMessagingRequest(const nlohmann::json& message) {
  if (!message.is_object()) return NativeMessagingUnknown{};
  std::optional<std::string> type = textMember(message, "type");
  if (type == "hello")
    return NativeMessagingHello{textMember(message, "userAgent"), textMember(message, "extensionVersion"),
                                textMember(message, "origin")};
  if (type == "origins") return NativeMessagingOriginsQuery{};
  if (type != "call") return NativeMessagingUnknown{std::move(type)};
  NativeMessagingCall call{textMember(message, "method"), 0, textMember(message, "text")};
  const auto count = message.find("argumentCount");
  // A negative, fractional or too large count is not taken, so the get below cannot wrap.
  if (count != message.end() && count->is_number_unsigned() &&
      count->get<std::uint64_t>() <= std::numeric_limits<unsigned>::max()) {
    call.argumentCount = count->get<unsigned>();
  } else {
    // With text the count becomes 1, which passes receiveCall()'s check for exactly one argument.
    call.argumentCount = call.text ? 1 : 0;
  }
  return call;
}
