#pragma once
// Changes the user defaults file as another program would, and waits until this process's store has seen it.

#include <optional>
#include <string>

namespace kavex::test {

// `$XDG_CONFIG_HOME/Kavex Palisto/defaults.conf`.
std::string userDefaultsPath();

// Writes `contents` into the file through a shell in a child process: a temporary file renamed over it.
void writeUserDefaultsAsAnotherProgram(const std::string& contents);

// Writes a [Defaults] group holding `lines` ("Key=value" each, or nothing) plus a generation marker, then
// polls the store until it holds the marker; fails the test when the store has not seen it within ten
// seconds.
void replaceUserDefaultsAndWait(const std::string& lines);

// "PimLogLevel" set to `value`, or removed when absent.
void setLogLevelThreshold(const std::optional<std::string>& value);

}  // namespace kavex::test
