#include "BrowserPlugin/KavexOrvEEPageOrigin.h"

#include "BrowserPlugin/KavexOrvEEBrowserFunctions.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "PimServices/PimAllowedOrigins.h"
#include "Platform/Bundle.h"
#include "Platform/Format.h"
#include "Platform/Utf8.h"

namespace {

// From BrowserExtension/identity.json, through the build: the administrator's Firefox files name the
// origins under the extension's id, for the plug-in as for the extension.
constexpr const char* kFirefoxId = KAVEX_EXTENSION_GECKO_ID;

// An address inside this library, by which it finds its own bundle.
const char kInThisLibrary = 0;

// One reference to a browser object, given back when it goes.
class ObjectReference {
 public:
  explicit ObjectReference(NPObject* object) : object_(object) {}
  ~ObjectReference() {
    if (object_ != nullptr) NPN_ReleaseObject(object_);
  }
  ObjectReference(const ObjectReference&) = delete;
  ObjectReference& operator=(const ObjectReference&) = delete;
  NPObject* get() const { return object_; }

 private:
  NPObject* object_;
};

// A property's value, given back when it goes.
class PropertyValue {
 public:
  PropertyValue(NPP instance, NPObject* object, const char* name) {
    value_.type = NPVariantType_Void;
    const NPIdentifier identifier = NPN_GetStringIdentifier(name);
    if (object == nullptr || identifier == nullptr || !NPN_GetProperty(instance, object, identifier, &value_))
      value_.type = NPVariantType_Void;
  }
  ~PropertyValue() { NPN_ReleaseVariantValue(&value_); }
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;

  NPObject* object() const {
    return value_.type == NPVariantType_Object ? value_.value.objectValue : nullptr;
  }
  std::optional<std::string> text() const {
    if (value_.type != NPVariantType_String) return std::nullopt;
    const NPString& string = value_.value.stringValue;
    if (string.UTF8Characters == nullptr) return std::string();
    return platform::validUtf8(std::string_view(string.UTF8Characters, string.UTF8Length));
  }

 private:
  NPVariant value_{};
};

std::optional<std::string> documentOrigin(NPP instance) {
  char* origin = nullptr;
  if (NPN_GetValue(instance, NPNVdocumentOrigin, static_cast<void*>(&origin)) != NPERR_NO_ERROR ||
      origin == nullptr)
    return std::nullopt;
  std::string text = platform::validUtf8(std::string_view(origin));
  NPN_MemFree(origin);
  return text;
}

// window.location.href of the instance's window. The engine keeps both properties out of the page's reach:
// a getter or value the page defines for them, on the objects or their prototypes, is refused or unseen.
std::optional<std::string> windowLocation(NPP instance) {
  NPObject* window = nullptr;
  if (NPN_GetValue(instance, NPNVWindowNPObject, static_cast<void*>(&window)) != NPERR_NO_ERROR)
    return std::nullopt;
  const ObjectReference windowReference(window);
  const PropertyValue location(instance, window, "location");
  return PropertyValue(instance, location.object(), "href").text();
}

PimAllowedOrigins::Allowed allowedOrigins() {
  const std::optional<platform::Bundle> bundle = platform::Bundle::bundleHoldingCode(&kInThisLibrary);
  return PimAllowedOrigins::fromPlaces(
      platform::ExtensionBrowser::firefox, kFirefoxId,
      platform::managedStorageLocationsOfThisBrowser(platform::ExtensionBrowser::firefox, kFirefoxId),
      bundle ? bundle->bundlePath() + "/Contents/Resources/origins.json" : std::string());
}

}  // namespace

std::optional<std::string> KavexOrvEEPageOrigin::pageAddress(NPP instance) {
  // A file: page's document origin names no path, which is what a file: pattern judges.
  std::optional<std::string> origin = documentOrigin(instance);
  if (origin && !PimAllowedOrigins::originOf(*origin).starts_with("file:")) return origin;
  return windowLocation(instance);
}

bool KavexOrvEEPageOrigin::servesPage(NPP instance) {
  const PimAllowedOrigins::Allowed allowed = allowedOrigins();
  KavexOrvEEPluginLogger::printAllowedOrigins("# NPP_New", allowed);

  const std::optional<std::string> address = pageAddress(instance);
  const std::optional<std::string> origin =
      address ? std::optional(KavexOrvEEPluginLogger::shownText(PimAllowedOrigins::originOf(*address)))
              : std::nullopt;
  if (!address || !PimAllowedOrigins::allowsPage(allowed.patterns, *address)) {
    KavexOrvEEPluginLogger::printLogError(
        platform::format("# NPP_New : refused, page origin not allowed : # %@ #", origin));
    return false;
  }
  KavexOrvEEPluginLogger::printLogInfo(platform::format("# NPP_New : Page Origin : # %@ #", origin));
  return true;
}
