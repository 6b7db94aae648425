#include "PimServices/PimAllowedOrigins.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>
#include <utility>
#include <variant>

#include "Platform/FileSystem.h"
#include "Platform/LogText.h"

namespace {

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

// Where the comment or blank run that begins at `at` ends (`at` itself when none begins there).
std::size_t pastBlanksAndComments(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r') {
      ++at;
    } else if (text.substr(at, 2) == "//") {
      at = std::min(text.find('\n', at), text.size());
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) return text.size();
      at = end + 2;
    } else {
      break;
    }
  }
  return at;
}

// Chromium reads its policy files with a comma allowed after the last item of a list or an object; the
// JSON reader here does not, so such commas go before it reads them.
std::string withoutTrailingCommas(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {  // a string whole, its escapes with it
      const std::size_t start = at++;
      while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      kept.append(text.substr(start, std::min(at, text.size() - 1) - start + 1));
      continue;
    }
    const std::size_t next = pastBlanksAndComments(text, at);
    if (next != at) {
      kept.append(text.substr(at, next - at));
      at = next - 1;
      continue;
    }
    const std::size_t after = pastBlanksAndComments(text, at + 1);
    if (c == ',' && after < text.size() && (text[after] == '}' || text[after] == ']')) continue;
    kept.push_back(c);
  }
  return kept;
}

// The administrator's files, read until one cannot be taken; from then on `unusable` says which and why.
class AdministratorFiles {
 public:
  enum class Syntax { strict, chromium };  // Chromium's: comments, and commas after the last item

  // The file's top-level object; none when it has gone since it was listed, or cannot be taken.
  std::optional<json> object(const std::string& path, Syntax syntax) {
    std::variant<std::string, platform::Error> read = platform::readFileWithin(path, kLargestSettingsFile);
    if (const platform::Error* error = std::get_if<platform::Error>(&read)) {
      if (error->code != ENOENT) unusable = error->description;
      return std::nullopt;
    }
    const std::string& text = std::get<std::string>(read);
    json value = syntax == Syntax::chromium ? json::parse(withoutTrailingCommas(text), nullptr, false, true)
                                            : json::parse(text, nullptr, false, false);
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

// value[keys...] where it must be of one `kind` if it is there: a file where it is not (or the way to it is
// no object) is refused for `why`, and nothing is answered, as for a member that is not there.
const json* memberOfKind(const json& value, std::initializer_list<const char*> keys, json::value_t kind,
                         const std::string& file, AdministratorFiles& files, const char* why) {
  const Member found = member(value, keys);
  if (found.malformed || (found.value != nullptr && found.value->type() != kind)) {
    files.refuse(file, why);
    return nullptr;
  }
  return found.value;
}

constexpr const char* kNoExtensionSettings =
    "is not the settings it should be (\"3rdparty\" holds no object for the extension)";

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
  const json* origins = memberOfKind(settings, {"origins"}, json::value_t::array, file, files,
                                     "is not the settings it should be (\"origins\" is not a list)");
  if (origins == nullptr) return std::nullopt;
  return patternsOf(*origins);
}

// Chromium merges its policy files in name order, a later file winning a key.
AdministratorList chromiumOrigins(const std::vector<std::string>& policyFiles, const std::string& extensionId,
                                  AdministratorFiles& files) {
  AdministratorList last;
  for (const std::string& file : policyFiles) {
    const std::optional<json> policy = files.object(file, AdministratorFiles::Syntax::chromium);
    if (files.unusable) return std::nullopt;
    if (!policy) continue;
    const json* settings = memberOfKind(*policy, {"3rdparty", "extensions", extensionId.c_str()},
                                        json::value_t::object, file, files, kNoExtensionSettings);
    if (files.unusable) return std::nullopt;
    if (settings == nullptr) continue;
    AdministratorList origins = originsIn(*settings, file, files);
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
    const std::optional<json> policies = files.object(file, AdministratorFiles::Syntax::strict);
    if (files.unusable) return std::nullopt;
    if (!policies) continue;
    const json* settings =
        memberOfKind(*policies, {"policies", "3rdparty", "Extensions", extensionId.c_str()},
                     json::value_t::object, file, files, kNoExtensionSettings);
    if (files.unusable) return std::nullopt;
    if (settings != nullptr) return originsIn(*settings, file, files);
  }
  for (const std::string& file : places.manifests) {
    const std::optional<json> manifest = files.object(file, AdministratorFiles::Syntax::strict);
    if (files.unusable) return std::nullopt;
    if (!manifest) continue;
    const Member data = member(*manifest, {"data"});
    const auto text = [&](const char* key) {
      const Member value = member(*manifest, {key});
      return value.value != nullptr && value.value->is_string() ? value.value->get<std::string>()
                                                                : std::optional<std::string>();
    };
    if (text("name") != extensionId || text("type") != "storage" || !text("description") ||
        data.value == nullptr || !data.value->is_object()) {
      files.refuse(file, "is not the managed-storage manifest it should be");
      return std::nullopt;
    }
    return originsIn(*data.value, file, files);
  }
  return std::nullopt;
}

// Where a page is, as the patterns judge it.
struct Place {
  std::string scheme;  // "http", "https" or "file"
  std::string host;    // lower case; empty for a file: page
  std::string port;    // empty for the scheme's default
  std::string path;    // a file: page's, percent-decoded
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes decoded; none for a broken escape or a zero byte, which no file name holds.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return std::nullopt;
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

// An absolute path with no "." or ".." step, so a prefix in a pattern names a folder and all below it.
bool isPlainAbsolutePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = path.substr(start, end - start);
    if (step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

// `text` matched whole by `glob`, whose "*" stands for any run of characters, "/" included.
bool globMatches(std::string_view glob, std::string_view text) {
  std::size_t g = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

bool patternAllows(const std::string& pattern, const Place& place) {
  static constexpr std::string_view kFileScheme = "file://";
  if (pattern.starts_with(kFileScheme)) {
    const std::optional<std::string> path =
        percentDecoded(std::string_view(pattern).substr(kFileScheme.size()));
    return place.scheme == "file" && path && path->starts_with('/') && globMatches(*path, place.path);
  }
  static const std::regex kPattern(R"(^(\*|https?)://(\*|(?:\*\.)?[A-Za-z0-9.-]+)(?::(\d{1,5}))?(/.*)$)");
  std::smatch parts;
  if (!std::regex_match(pattern, parts, kPattern)) return false;
  const std::string scheme = parts[1];
  if (scheme == "*" ? place.scheme != "http" && place.scheme != "https" : scheme != place.scheme)
    return false;
  const std::string host = lowerCase(parts[2]);
  if (host.starts_with("*.")) {
    const std::string domain = host.substr(2);
    if (place.host != domain && !place.host.ends_with("." + domain)) return false;
  } else if (host != "*" && host != place.host) {
    return false;
  }
  if (!parts[3].matched) return true;  // no port: any port
  const std::string port = parts[3] == defaultPort(place.scheme) ? std::string() : std::string(parts[3]);
  return port == place.port;
}

bool anyAllows(const std::vector<std::string>& patterns, const Place& place) {
  for (const std::string& pattern : patterns) {
    if (patternAllows(pattern, place)) return true;
  }
  return false;
}

// An address's scheme, lower case, and what follows its colon; none without a scheme.
std::optional<std::pair<std::string, std::string_view>> schemeOf(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (const char c : address.substr(0, colon)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::pair{lowerCase(std::string(address.substr(0, colon))), address.substr(colon + 1)};
}

// The authority of "//authority/path..." without its user information, and what follows it.
std::optional<std::pair<std::string_view, std::string_view>> authorityOf(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return std::pair{authority, rest.substr(end)};
}

std::optional<Place> placeOf(std::string_view address) {
  const auto scheme = schemeOf(address);
  if (!scheme) return std::nullopt;
  const auto authority = authorityOf(scheme->second);
  if (!authority) return std::nullopt;
  if (scheme->first == "file") {
    // A local page's address names no host; its path ends where a query or fragment begins.
    if (!authority->first.empty()) return std::nullopt;
    const std::string_view rest = authority->second;
    std::optional<std::string> path =
        percentDecoded(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
    if (!path || !isPlainAbsolutePath(*path)) return std::nullopt;
    return Place{"file", "", "", std::move(*path)};
  }
  if (scheme->first != "http" && scheme->first != "https") return std::nullopt;
  static const std::regex kHostAndPort(R"(^([A-Za-z0-9.-]+)(?::(\d{1,5}))?$)");
  const std::string hostAndPort(authority->first);
  std::smatch parts;
  if (!std::regex_match(hostAndPort, parts, kHostAndPort)) return std::nullopt;
  Place place{scheme->first, lowerCase(parts[1]), parts[2].matched ? std::string(parts[2]) : std::string(),
              ""};
  if (place.port == defaultPort(place.scheme)) place.port.clear();
  return place;
}

}  // namespace

PimAllowedOrigins::Allowed PimAllowedOrigins::fromPlaces(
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

bool PimAllowedOrigins::allows(const std::vector<std::string>& patterns, std::string_view origin) {
  static const std::regex kOrigin(R"(^(https?)://([^/:@]+)(?::(\d{1,5}))?$)");
  const std::string text(origin);
  std::smatch parts;
  if (!std::regex_match(text, parts, kOrigin)) return false;
  Place page{parts[1], lowerCase(parts[2]), parts[3].matched ? std::string(parts[3]) : std::string(), ""};
  if (page.port == defaultPort(page.scheme)) page.port.clear();
  return anyAllows(patterns, page);
}

bool PimAllowedOrigins::allowsPage(const std::vector<std::string>& patterns, std::string_view address) {
  const std::optional<Place> place = placeOf(address);
  return place && anyAllows(patterns, *place);
}

std::string PimAllowedOrigins::originOf(std::string_view address) {
  if (const std::optional<Place> place = placeOf(address)) {
    if (place->scheme == "file") return "file://" + place->path;
    return place->scheme + "://" + place->host + (place->port.empty() ? "" : ":" + place->port);
  }
  const auto scheme = schemeOf(address);
  if (!scheme) return std::string();
  const auto authority = authorityOf(scheme->second);
  if (!authority) return scheme->first + ":";
  std::string origin = scheme->first + "://" + std::string(authority->first);
  if (scheme->first == "file") {
    const std::string_view rest = authority->second;
    origin += rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  }
  return origin;
}
