// The user's folders: autostart entries that others wrote (any names, any contents) beside one of ours.
// Reading them never crashes; an entry we add for any location names exactly that location when read back,
// and removing it removes it.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/LoginItems.h"
#include "Platform/UserDirectories.h"
#include "fuzz/FuzzEnvironment.h"

namespace {

using kavex::fuzz::fail;

// A file name of the input's bytes (no slash, no NUL), mostly with the entry suffix.
std::string consumeEntryName(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(64);
  if (in.ConsumeIntegralInRange(0, 7) != 0) name += ".desktop";
  return kavex::fuzz::plainFileName(std::move(name), "entry.desktop");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavex::fuzz::enterSafeEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string folder = platform::autostartDirectory();
  platform::removeItem(folder);
  platform::createDirectory(folder, true);

  const int entries = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < entries; ++i) {
    const std::string name = consumeEntryName(in);
    const std::string contents = in.ConsumeRandomLengthString(4096);
    platform::writeFileAtomically(platform::appendingPathComponent(folder, name), contents);
  }
  const std::string location = "/" + in.ConsumeRandomLengthString(256);
  const std::vector<platform::LoginItem> before = platform::loginItems();
  for (const platform::LoginItem& item : before) {
    if (item.location.empty() || !item.entryPath.starts_with(folder + "/")) fail("a login item out of place");
  }

  if (platform::addLoginItem(location)) return 0;  // refused, e.g. not UTF-8
  const std::vector<platform::LoginItem> after = platform::loginItems();
  std::vector<platform::LoginItem> added;
  for (const platform::LoginItem& item : after) {
    const bool known = std::any_of(before.begin(), before.end(), [&](const platform::LoginItem& old) {
      return old.entryPath == item.entryPath;
    });
    if (!known) added.push_back(item);
  }
  if (added.size() != 1) fail("adding a login item did not add exactly one item");
  if (added[0].location != location) fail("the added login item starts another file");
  if (platform::removeLoginItem(added[0])) fail("the added login item could not be removed");
  if (platform::loginItems().size() != before.size()) fail("removing a login item left it, or took others");
  return 0;
}
