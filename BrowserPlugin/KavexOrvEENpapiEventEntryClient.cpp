#include "BrowserPlugin/KavexOrvEENpapiEventEntryClient.h"

#include <limits>
#include <stdexcept>

#include "BrowserPlugin/KavexOrvEEBrowserFunctions.h"
#include "BrowserPlugin/KavexOrvEEPluginController.h"
#include "Platform/ProcessLifetime.h"

KavexOrvEENpapiEventEntryClient& KavexOrvEENpapiEventEntryClient::shared() {
  // Kept until exit (released only by an unloaded module): a late delivery at exit must not find it gone.
  static auto* client = platform::keepUntilExit(new KavexOrvEENpapiEventEntryClient());
  return *client;
}

bool KavexOrvEENpapiEventEntryClient::handleMessageFromParticipant(std::string_view message) {
  const NPIdentifier function = NPN_GetStringIdentifier("handleMessageFromParticipant");
  if (message.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("the message is too long for a page string");
  }
  NPVariant argument{};
  argument.type = NPVariantType_String;
  argument.value.stringValue = NPString{message.data(), static_cast<std::uint32_t>(message.size())};

  const NPP instance = currentPluginInstance();
  if (instance == nullptr) return false;
  NPObject* window = nullptr;
  if (NPN_GetValue(instance, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || window == nullptr)
    return false;
  NPVariant result{};
  result.type = NPVariantType_Void;
  // The page's own failure (no such function, a script error) is the browser's to report.
  (void)NPN_Invoke(instance, window, function, &argument, 1, &result);
  NPN_ReleaseVariantValue(&result);
  NPN_ReleaseObject(window);
  return true;
}
