/*
 * Finds the match patterns that say which pages may use the host, and tests a page's origin
 * against them. forCaller() picks the browser and extension id, and fromPlaces() asks the
 * administrator's files first and the install's file after. An absent list means "look further",
 * while an empty list is an answer that allows no page. allows() first brings the origin to one
 * form, with a lower-case host and no default port, so that patternAllows() can compare plain
 * strings.
 */
#include "BrowserExtension/host/NativeMessagingOrigins.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "BrowserExtension/host/NativeMessagingCaller.h"
#include "Platform/Bundle.h"
#include "Platform/FileSystem.h"

namespace {

// From BrowserExtension/identity.json, through the build.
constexpr const char* kChromiumId = KAVEX_EXTENSION_CHROMIUM_ID;
constexpr const char* kFirefoxId = KAVEX_EXTENSION_GECKO_ID;
constexpr std::size_t kLargestSettingsFile = std::size_t{1} << 20;

// No text and invalid JSON give the same absent result, so callers pass over both alike. The last
// parse argument lets the file hold comments.
std::optional<nlohmann::json> readJson(const std::string& path) {
  const std::optional<std::string> text = platform::readFileBounded(path, kLargestSettingsFile);
  if (!text) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false, true);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// value[keys...] when every step is an object holding the key.
const nlohmann::json* member(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  // The result points into `value`, so callers must keep the parsed document alive while they use
  // it.
  const nlohmann::json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// The string items of an "origins" array; none when it is not an array (the browser drops such a value).
std::optional<std::vector<std::string>> originsOf(const nlohmann::json* settings) {
  const nlohmann::json* origins = settings ? member(*settings, {"origins"}) : nullptr;
  // Absent here, unlike an array without strings, which gives an empty list and so ends the search
  // in fromPlaces().
  if (origins == nullptr || !origins->is_array()) return std::nullopt;
  std::vector<std::string> patterns;
  for (const nlohmann::json& item : *origins) {
    if (item.is_string()) patterns.push_back(item.get<std::string>());
  }
  return patterns;
}

// Chromium merges its policy files in name order, a later file winning a key.
std::optional<std::vector<std::string>> chromiumOrigins(const std::vector<std::string>& files,
                                                        const std::string& extensionId) {
  // A copy, since each parsed policy goes with its loop pass. The type is checked only after the
  // last file has won: an array in the first file and a number in the second give no list, not the
  // first file's.
  std::optional<nlohmann::json> last;
  for (const std::string& file : files) {
    const std::optional<nlohmann::json> policy = readJson(file);
    if (!policy) continue;
    if (const nlohmann::json* origins =
            member(*policy, {"3rdparty", "extensions", extensionId.c_str(), "origins"}))
      last = *origins;
  }
  if (!last) return std::nullopt;
  const nlohmann::json settings = {{"origins", *last}};
  return originsOf(&settings);
}

// Firefox takes the extension's part of its policies file whole when there is one, else the data of the
// first valid managed-storage manifest.
std::optional<std::vector<std::string>> firefoxOrigins(const platform::ManagedStorageLocations& places,
                                                       const std::string& extensionId) {
  for (const std::string& file : places.policyFiles) {
    const std::optional<nlohmann::json> policies = readJson(file);
    const nlohmann::json* settings =
        policies ? member(*policies, {"policies", "3rdparty", "Extensions", extensionId.c_str()}) : nullptr;
    // The first object settles it even without a usable "origins": the answer is then absent and
    // the manifests below are not consulted.
    if (settings != nullptr && settings->is_object()) return originsOf(settings);
  }
  for (const std::string& file : places.manifests) {
    const std::optional<nlohmann::json> manifest = readJson(file);
    // contains() must come before the [] on this const value, which may not be given a missing
    // key.
    if (!manifest || !manifest->is_object() || manifest->value("name", "") != extensionId ||
        manifest->value("type", "") != "storage" || !manifest->contains("description") ||
        !(*manifest)["description"].is_string()) {
      continue;
    }
    const nlohmann::json* data = member(*manifest, {"data"});
    if (data != nullptr && data->is_object()) return originsOf(data);
  }
  return std::nullopt;
}

// A page's origin as allows() prepares it; patternAllows() relies on the lower-case host and the
// emptied default port.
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

// Only "http" and "https" get here, as the expression in allows() admits no other scheme.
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
    // The added dot keeps the match on a label boundary: "*.example.com" takes "example.com" and
    // "a.example.com", but not "badexample.com".
    if (origin.host != domain && !origin.host.ends_with("." + domain)) return false;
  } else if (host != "*" && host != origin.host) {
    return false;
  }
  if (!parts[3].matched) return true;  // no port: any port
  const std::string port = parts[3] == defaultPort(origin.scheme) ? std::string() : std::string(parts[3]);
  return port == origin.port;
}

}  // namespace

// A caller without Chromium's scheme is looked up under the Firefox id, so the caller's identity
// has to be checked beforehand, as the host does.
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
  std::optional<std::vector<std::string>> patterns =
      browser == platform::ExtensionBrowser::chromium
          ? chromiumOrigins(administrator.policyFiles, extensionId)
          : firefoxOrigins(administrator, extensionId);
  // Tests presence, not content: an administrator's empty list stands and keeps the install's list
  // from being read.
  if (patterns) return {std::move(*patterns), "from the administrator"};
  const std::optional<nlohmann::json> install = readJson(installFile);
  if (install) {
    if (std::optional<std::vector<std::string>> installed = originsOf(&*install))
      return {std::move(*installed), "from the install"};
  }
  return {{}, "none set"};
}

bool NativeMessagingOrigins::allows(const std::vector<std::string>& patterns, std::string_view origin) {
  static const std::regex kOrigin(R"(^(https?)://([^/:@]+)(?::(\d{1,5}))?$)");
  // The match results keep iterators into this string, so it has to outlive them.
  const std::string text(origin);
  std::smatch parts;
  // The whole text must be a bare origin: a trailing slash, a path, user information or "null" is
  // refused.
  if (!std::regex_match(text, parts, kOrigin)) return false;
  Origin page{parts[1], lowerCase(parts[2]), parts[3].matched ? std::string(parts[3]) : std::string()};
  if (page.port == defaultPort(page.scheme)) page.port.clear();
  for (const std::string& pattern : patterns) {
    if (patternAllows(pattern, page)) return true;
  }
  return false;
}
