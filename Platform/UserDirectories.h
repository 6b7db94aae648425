#pragma once
// The user's folders that the services build their locations on, resolved afresh at every call so that a
// changed HOME or XDG variable takes effect at once.

#include <optional>
#include <string>

namespace platform {

// $HOME when it is an absolute path, else the home of the user's account entry; "/" when neither exists.
std::string homeDirectory();

// The Application Support stand-in: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::string applicationSupportDirectory();

// The Applications stand-in: ~/Applications.
std::string applicationsDirectory();

// The Library stand-in: ~/.local/lib.
std::string libraryDirectory();

// The autostart folder of the login items: $XDG_CONFIG_HOME/autostart when absolute, else
// ~/.config/autostart.
std::string autostartDirectory();

// The temporary folder: $TMPDIR, else $XDG_RUNTIME_DIR, with one trailing "/"; none when neither names a
// directory.
std::optional<std::string> temporaryDirectory();

// The user's runtime folder: $XDG_RUNTIME_DIR when absolute; none otherwise. Whether it is the user's own
// is for its users to check.
std::optional<std::string> runtimeDirectory();

}  // namespace platform
