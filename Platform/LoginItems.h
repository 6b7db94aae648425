#pragma once
// The user's login items: the XDG autostart entries ("*.desktop") of the autostart folder, in name order.
// An item's location is the file its entry starts, the first word of its Exec line. Entries that others
// wrote are only read; one that is malformed, hidden, too large or not a plain file is left out.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace platform {

struct LoginItem {
  std::string entryPath;  // the autostart entry
  std::string location;   // the file it starts
};

struct LoginItemLimits {
  static constexpr std::size_t maxEntryBytes = std::size_t{64} * 1024;
  static constexpr std::size_t maxEntries = 4096;  // entries read, in name order
};

// A snapshot of the items; a command without a folder counts through PATH, and one that is not found there
// has no location and is left out.
std::vector<LoginItem> loginItems();

// Writes a new entry, atomically, that starts `location` with no arguments; named after the location's last
// component, never replacing an entry that exists.
std::optional<Error> addLoginItem(const std::string& location);

std::optional<Error> removeLoginItem(const LoginItem& item);

}  // namespace platform
