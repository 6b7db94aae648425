#pragma once
// What one message from the extension asks, taken from its JSON: the greeting that names the browser, a
// call of one of the page's methods, or the question which origins are allowed (from the background, for no
// page). Texts are taken as the plug-in takes a page's string: up to the first
// zero character, with ill-formed parts replaced.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

struct NativeMessagingHello {
  std::optional<std::string> userAgent;
  std::optional<std::string> extensionVersion;
  std::optional<std::string> origin;  // the page's, as the browser names it
};

struct NativeMessagingCall {
  std::optional<std::string> method;
  unsigned argumentCount = 0;
  std::optional<std::string> text;  // the one argument, when it is a string
};

struct NativeMessagingOriginsQuery {};

struct NativeMessagingUnknown {
  std::optional<std::string> type;
};

using NativeMessagingRequest = std::variant<NativeMessagingHello, NativeMessagingCall,
                                            NativeMessagingOriginsQuery, NativeMessagingUnknown>;

NativeMessagingRequest decodeNativeMessagingRequest(const nlohmann::json& message);
