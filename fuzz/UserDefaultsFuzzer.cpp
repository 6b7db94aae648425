// The user's folders: the user defaults file as another program may leave it (any bytes, or key lines made
// from the input). Every value read as a whole number agrees with its text, and saving our key keeps every
// value that others wrote; a file that cannot be read as a key file is never replaced.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"
#include "fuzz/FuzzEnvironment.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::fuzz::fail;

constexpr const char* kOurKey = "QelVerboseLogging";

// A value's whole number as the store documents it: blanks around it ignored, "true" 1, else 0 unless the
// text is a decimal number that fits.
std::int64_t wholeNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text == "true") return 1;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::optional<std::string> fileContents(const std::string& path) {
  return platform::readFileBounded(path, std::size_t{4} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavex::fuzz::enterSafeEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::string path = kavex::test::makeScratchDirectory("defaults") + "/defaults.conf";

  std::vector<std::string> keys{kOurKey, "PimLogLevel"};
  std::string contents;
  if (in.ConsumeBool()) {
    contents = "[Defaults]\n";
    const int lines = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < lines; ++i) {
      std::string key = in.ConsumeRandomLengthString(60);
      contents += key + (in.ConsumeBool() ? "=" : " = ") + in.ConsumeRandomLengthString(40) + "\n";
      keys.push_back(std::move(key));
    }
  } else {
    const int extraKeys = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < extraKeys; ++i) keys.push_back(in.ConsumeRandomLengthString(60));
  }
  contents += in.ConsumeRemainingBytesAsString();
  platform::writeFileAtomically(path, contents);

  std::vector<std::optional<std::string>> values;
  {
    platform::UserDefaults defaults(path);
    for (const std::string& key : keys) {
      const std::optional<std::string> text = defaults.stringForKey(key);
      if (defaults.integerForKey(key) != (text ? wholeNumber(*text) : 0))
        fail("a whole number disagrees with its text");
      values.push_back(text);
    }
    const bool ourValue = size % 2 == 0;
    defaults.setBoolForKey(kOurKey, ourValue);
    if (defaults.integerForKey(kOurKey) != (ourValue ? 1 : 0)) fail("a value set is not read back");
    if (!defaults.synchronize()) {
      if (fileContents(path) != contents) fail("a file that could not be saved into was changed");
      return 0;
    }
  }
  platform::UserDefaults reread(path);
  if (reread.integerForKey(kOurKey) != (size % 2 == 0 ? 1 : 0)) fail("a saved value is not read back");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == kOurKey) continue;
    if (reread.stringForKey(keys[i]) != values[i]) fail("saving changed a value that another program wrote");
  }
  return 0;
}
