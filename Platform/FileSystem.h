#pragma once
// The file operations that the logging classes and the services share. Every descriptor opened here is
// close-on-exec, so programs that the plug-in launches inherit none of them.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Error.h"

namespace platform {

enum class ItemKind { None, Directory, Other };

// Follows symbolic links, as existence tests of the design do.
ItemKind itemKind(const std::string& path);

// Whether `path` itself is a regular file (a link is not followed).
bool isRegularFile(const std::string& path);

// When the regular file at `path` itself (a link is not followed) was made: its birth time where the file
// system keeps one, else the time it was last modified. Absent when it is not a regular file.
std::optional<std::chrono::system_clock::time_point> regularFileCreationTime(const std::string& path);

// The entry names of a directory (not "." and ".."), in the order the file system lists them; absent when
// the directory cannot be read.
std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path);

// Removes a file, a link, or a directory with all it holds. Answers the failure, or nothing.
std::optional<Error> removeItem(const std::string& path);

// Removes a file or a link, never a directory. Answers the failure, or nothing.
std::optional<Error> removeFile(const std::string& path);

// Copies a regular file (opening nothing else, and never waiting on a FIFO); fails when the destination
// exists or its folder is missing.
std::optional<Error> copyItem(const std::string& source, const std::string& destination);

// The mode of a folder that only its owner may read: the product's own folders, which hold what pages and
// participants said.
inline constexpr unsigned kPrivateDirectoryMode = 0700;

// Creates a directory (`mode` less the umask), with its missing parents (0755 less the umask) when asked.
std::optional<Error> createDirectory(const std::string& path, bool withIntermediateDirectories,
                                     unsigned mode = 0755);

// Takes the group's and others' permissions from the directory at `path` when it has any. A symbolic link
// at `path` is not followed, and it, or anything else that is not a directory, is left alone without
// error; so is a directory that allows nothing more than its owner's. Answers the failure, or nothing.
std::optional<Error> restrictDirectoryToOwner(const std::string& path);

// Writes a new file of mode 0600 beside `path`, whole, then renames it over `path`; a link at `path` is
// replaced, never followed.
std::optional<Error> writeFileAtomically(const std::string& path, const std::string& contents);

// As writeFileAtomically, for a folder that other users share (the temporary folder): refuses to replace
// anything at `path` that is not a regular file of the effective user, so a file or link that someone else
// planted there makes the write fail, and the contents never land anywhere else.
std::optional<Error> writeOwnFileAtomically(const std::string& path, const std::string& contents);

// Reads a regular file of at most `maxBytes`; absent when it is missing, unreadable, not regular or larger.
std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes);

// The same, saying why there is no text: the open's or the read's errno (ENOENT when missing), EFBIG when
// the file is larger than `maxBytes`, EINVAL when it is not a regular file.
std::variant<std::string, Error> readFileWithin(const std::string& path, std::size_t maxBytes);

// Whether the file open on `descriptor` still has a name in some folder: false once it was deleted (with its
// folder or alone) while open. Asks for the link count only, so it is cheap enough for every log line; true
// when it cannot tell.
bool hasName(int descriptor);

// Joins with exactly one "/" between the two parts.
std::string appendingPathComponent(const std::string& base, const std::string& component);

}  // namespace platform
