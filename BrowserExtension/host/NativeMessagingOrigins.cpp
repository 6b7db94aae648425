#include "BrowserExtension/host/NativeMessagingOrigins.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <variant>

#include "BrowserExtension/host/NativeMessagingCaller.h"
#include "Platform/Bundle.h"
#include "Platform/FileSystem.h"
#include "Platform/LogText.h"

namespace {

// From BrowserExtension/identity.json, through the build.
constexpr const char* kChromiumId = KAVEX_EXTENSION_CHROMIUM_ID;
constexpr const char* kFirefoxId = KAVEX_EXTENSION_GECKO_ID;
constexpr std::size_t kLargestSettingsFile = std::size_t{1} << 20;

using nlohmann::json;

// The install's file: missing, unreadable or malformed alike, it sets nothing.
std::optional<json> readInstallJson(const std::string& path) {
  const std::optional<std::string> text = platform::readFileBounded(path, kLargestSettingsFile);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false, true);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The administrator's files, read until one cannot be taken; from then on `unusable` says which and why.
class AdministratorFiles {
 public:
  // The file's top-level object; none when it has gone since it was listed, or cannot be taken.
  std::optional<json> object(const std::string& path, bool withComments) {
    std::variant<std::string, platform::Error> read = platform::readFileWithin(path, kLargestSettingsFile);
    if (const platform::Error* error = std::get_if<platform::Error>(&read)) {
      if (error->code != ENOENT) unusable = error->description;
      return std::nullopt;
    }
    json value = json::parse(std::get<std::string>(read), nullptr, false, withComments);
    if (value.is_discarded() || !value.is_object()) {
      refuse(path, value.is_discarded() ? "is not JSON" : "is not a JSON object");
      return std::nullopt;
    }
    return value;
  }
  void refuse(const std::string& path, const char* why) {
    unusable = "\"" + platform::escapeLineBreaks(path) + "\" " + why;
  }
  std::optional<std::string> unusable;
};

// Where value[keys...] leads: nowhere when a key is missing, and malformed when a step on the way is no
// object (what the administrator wrote there cannot be what the browser reads).
struct Member {
  const json* value = nullptr;
  bool malformed = false;
};
Member member(const json& value, std::initializer_list<const char*> keys) {
  const json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return {nullptr, true};
    const auto found = at->find(key);
    if (found == at->end()) return {};
    at = &*found;
  }
  return {at, false};
}

// The string items of an "origins" array; what is not text is left out, as the browser leaves it out.
std::vector<std::string> patternsOf(const json& origins) {
  std::vector<std::string> patterns;
  for (const json& item : origins) {
    if (item.is_string()) patterns.push_back(item.get<std::string>());
  }
  return patterns;
}

// The administrator's list: none set, a list, or (with `files.unusable`) a file that cannot be taken.
using AdministratorList = std::optional<std::vector<std::string>>;

// settings["origins"], which must be a list where it is there.
AdministratorList originsIn(const json& settings, const std::string& file, AdministratorFiles& files) {
  const Member origins = member(settings, {"origins"});
  if (origins.malformed || (origins.value != nullptr && !origins.value->is_array())) {
    files.refuse(file, "is not the settings it should be (\"origins\" is not a list)");
    return std::nullopt;
  }
  if (origins.value == nullptr) return std::nullopt;
  return patternsOf(*origins.value);
}

// Chromium merges its policy files in name order, a later file winning a key; it reads them with comments.
AdministratorList chromiumOrigins(const std::vector<std::string>& policyFiles, const std::string& extensionId,
                                  AdministratorFiles& files) {
  AdministratorList last;
  for (const std::string& file : policyFiles) {
    const std::optional<json> policy = files.object(file, true);
    if (files.unusable) return std::nullopt;
    if (!policy) continue;
    const Member settings = member(*policy, {"3rdparty", "extensions", extensionId.c_str()});
    if (settings.malformed || (settings.value != nullptr && !settings.value->is_object())) {
      files.refuse(file, "is not the settings it should be (\"3rdparty\" holds no object for the extension)");
      return std::nullopt;
    }
    if (settings.value == nullptr) continue;
    AdministratorList origins = originsIn(*settings.value, file, files);
    if (files.unusable) return std::nullopt;
    if (origins) last = std::move(origins);
  }
  return last;
}

// Firefox takes the extension's part of its policies file whole when there is one, else the data of the
// first managed-storage manifest.
AdministratorList firefoxOrigins(const platform::ManagedStorageLocations& places,
                                 const std::string& extensionId, AdministratorFiles& files) {
  for (const std::string& file : places.policyFiles) {
    const std::optional<json> policies = files.object(file, false);
    if (files.unusable) return std::nullopt;
    if (!policies) continue;
    const Member settings = member(*policies, {"policies", "3rdparty", "Extensions", extensionId.c_str()});
    if (settings.malformed || (settings.value != nullptr && !settings.value->is_object())) {
      files.refuse(file, "is not the settings it should be (\"3rdparty\" holds no object for the extension)");
      return std::nullopt;
    }
    if (settings.value != nullptr) return originsIn(*settings.value, file, files);
  }
  for (const std::string& file : places.manifests) {
    const std::optional<json> manifest = files.object(file, false);
    if (files.unusable) return std::nullopt;
    if (!manifest) continue;
    const Member data = member(*manifest, {"data"});
    if (manifest->value("name", "") != extensionId || manifest->value("type", "") != "storage" ||
        !manifest->contains("description") || !(*manifest)["description"].is_string() ||
        data.value == nullptr || !data.value->is_object()) {
      files.refuse(file, "is not the managed-storage manifest it should be");
      return std::nullopt;
    }
    return originsIn(*data.value, file, files);
  }
  return std::nullopt;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the scheme's default
};

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string defaultPort(const std::string& scheme) {
  return scheme == "https" ? "443" : "80";
}

bool patternAllows(const std::string& pattern, const Origin& origin) {
  static const std::regex kPattern(R"(^(\*|https?)://(\*|(?:\*\.)?[A-Za-z0-9.-]+)(?::(\d{1,5}))?(/.*)$)");
  std::smatch parts;
  if (!std::regex_match(pattern, parts, kPattern)) return false;
  const std::string scheme = parts[1];
  if (scheme == "*" ? origin.scheme != "http" && origin.scheme != "https" : scheme != origin.scheme)
    return false;
  const std::string host = lowerCase(parts[2]);
  if (host.starts_with("*.")) {
    const std::string domain = host.substr(2);
    if (origin.host != domain && !origin.host.ends_with("." + domain)) return false;
  } else if (host != "*" && host != origin.host) {
    return false;
  }
  if (!parts[3].matched) return true;  // no port: any port
  const std::string port = parts[3] == defaultPort(origin.scheme) ? std::string() : std::string(parts[3]);
  return port == origin.port;
}

}  // namespace

NativeMessagingOrigins::Allowed NativeMessagingOrigins::forCaller(const std::string& caller) {
  const bool chromium = NativeMessagingCaller::isChromium(caller);
  const platform::ExtensionBrowser browser =
      chromium ? platform::ExtensionBrowser::chromium : platform::ExtensionBrowser::firefox;
  const std::string extensionId = chromium ? kChromiumId : kFirefoxId;
  return fromPlaces(browser, extensionId, platform::managedStorageLocations(browser, extensionId),
                    platform::Bundle::mainBundle().bundlePath() + "/Contents/Resources/origins.json");
}

NativeMessagingOrigins::Allowed NativeMessagingOrigins::fromPlaces(
    platform::ExtensionBrowser browser, const std::string& extensionId,
    const platform::ManagedStorageLocations& administrator, const std::string& installFile) {
  AdministratorFiles files;
  AdministratorList patterns = browser == platform::ExtensionBrowser::chromium
                                   ? chromiumOrigins(administrator.policyFiles, extensionId, files)
                                   : firefoxOrigins(administrator, extensionId, files);
  if (files.unusable) return {{}, "from the administrator", std::move(files.unusable)};
  if (patterns) return {std::move(*patterns), "from the administrator", std::nullopt};
  if (const std::optional<json> install = readInstallJson(installFile)) {
    const Member origins = member(*install, {"origins"});
    if (origins.value != nullptr && origins.value->is_array())
      return {patternsOf(*origins.value), "from the install", std::nullopt};
  }
  return {{}, "none set", std::nullopt};
}

bool NativeMessagingOrigins::allows(const std::vector<std::string>& patterns, std::string_view origin) {
  static const std::regex kOrigin(R"(^(https?)://([^/:@]+)(?::(\d{1,5}))?$)");
  const std::string text(origin);
  std::smatch parts;
  if (!std::regex_match(text, parts, kOrigin)) return false;
  Origin page{parts[1], lowerCase(parts[2]), parts[3].matched ? std::string(parts[3]) : std::string()};
  if (page.port == defaultPort(page.scheme)) page.port.clear();
  for (const std::string& pattern : patterns) {
    if (patternAllows(pattern, page)) return true;
  }
  return false;
}
