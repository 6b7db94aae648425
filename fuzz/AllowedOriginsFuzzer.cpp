// The allowed origins: any bytes as a page's address, judged against a fixed list, and as an administrator's
// file, read as Chromium's policy file and as Firefox's managed-storage file. An address is allowed only
// with a scheme the list can name, and an http or https one exactly when its origin, as the log line shows
// it, is allowed as the host judges an origin; a file that the JSON reader takes as an object (comments
// allowed) is never called "not JSON" for Chromium, whose commas after a last item are left out before it
// is read; a file that cannot be taken allows nothing.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "PimServices/PimAllowedOrigins.h"
#include "fuzz/FuzzEnvironment.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

using kavex::fuzz::fail;

namespace {

const std::vector<std::string> kPatterns = {"https://events.example.com/*", "http://*.example.org:8080/*",
                                            "*://localhost/*", "file:///srv/event pages/*"};
constexpr const char* kId = "event-entry@palisto.kavex.com";

void checkAddress(std::string_view address) {
  const bool allowed = PimAllowedOrigins::allowsPage(kPatterns, address);
  const std::string origin = PimAllowedOrigins::originOf(address);
  if (!allowed) return;
  if (origin.starts_with("file://")) return;
  if (!origin.starts_with("http://") && !origin.starts_with("https://"))
    fail("a page of another scheme allowed");
  if (!PimAllowedOrigins::allows(kPatterns, origin)) fail("a page allowed whose origin the host refuses");
}

void checkFile(const std::string& text) {
  const std::string file = kavex::test::TemporaryHome::path() + "/administrator.json";
  kavex::test::writeFile(file, text);
  const std::string missing = kavex::test::TemporaryHome::path() + "/none.json";
  const PimAllowedOrigins::Allowed chromium =
      PimAllowedOrigins::fromPlaces(platform::ExtensionBrowser::chromium, kId, {{file}, {}}, missing);
  const PimAllowedOrigins::Allowed firefox =
      PimAllowedOrigins::fromPlaces(platform::ExtensionBrowser::firefox, kId, {{}, {file}}, missing);
  for (const PimAllowedOrigins::Allowed& allowed : {chromium, firefox}) {
    if (allowed.unusableFile && !allowed.patterns.empty()) fail("a file that cannot be taken allows origins");
  }
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false, true);
  if (!value.is_discarded() && value.is_object() && chromium.unusableFile &&
      chromium.unusableFile->find("is not JSON") != std::string::npos)
    fail("a JSON object read as Chromium reads it is called not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavex::fuzz::enterSafeEnvironment();
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkAddress(input);
  checkAddress("https://" + input);
  checkAddress("file:///srv/event pages/" + input);
  if (size <= std::size_t{64} << 10) checkFile(input);
  return 0;
}
