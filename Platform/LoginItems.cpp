/*
 * Keeps login items as desktop entry files in the autostart folder, which is read afresh for each
 * listing. Listing turns each entry's Exec value back into a program path and leaves out entries
 * that give none. Adding goes the other way: it quotes the location, picks a free file name and
 * writes the entry, so that a location holding a slash reads back unchanged. Removal needs only
 * the entry path that a listing gave. The quoting and the parsing must therefore change together.
 */
#include "Platform/LoginItems.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"

namespace platform {
namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr std::string_view kEntrySuffix = ".desktop";

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Text that GLib allocates has to go back through g_free, not delete.
struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GlibText = std::unique_ptr<char, GFreeDeleter>;

// The program of an Exec value (key-file escapes already undone): a word in double quotes, in which a
// backslash takes the next character as it is, or a word up to the first blank; "%%" stands for "%".
std::optional<std::string> programOfExec(std::string_view exec) {
  std::size_t at = exec.find_first_not_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  std::string program;
  // Whatever follows the closing quote is dropped: "/opt/My App/run" --tray gives /opt/My App/run.
  if (exec[at] == '"') {
    for (++at;; ++at) {
      if (at >= exec.size()) return std::nullopt;  // unterminated quote
      if (exec[at] == '"') break;
      if (exec[at] == '\\' && at + 1 < exec.size()) ++at;
      program += exec[at];
    }
  } else {
    for (; at < exec.size() && exec[at] != ' ' && exec[at] != '\t'; ++at) program += exec[at];
  }
  // The search resumes after the percent sign just kept, so "%%%%" becomes "%%" and does not
  // collapse to a single one.
  for (std::size_t percent = program.find("%%"); percent != std::string::npos;
       percent = program.find("%%", percent + 1)) {
    program.erase(percent, 1);
  }
  return program.empty() ? std::nullopt : std::optional(program);
}

// A program with a slash is taken as it stands, whether or not it exists; a bare name must be
// found in PATH, or its entry is not listed.
std::optional<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const GlibText found(g_find_program_in_path(program.c_str()));
  if (!found) return std::nullopt;
  return std::string(found.get());
}

std::optional<std::string> locationOfEntry(const std::string& entryPath) {
  const std::optional<std::string> bytes = readFileBounded(entryPath, LoginItemLimits::maxEntryBytes);
  if (!bytes) return std::nullopt;
  const KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  // Hidden=true is how a user deletes an entry that another folder provides.
  if (g_key_file_get_boolean(file.get(), kGroup, "Hidden", nullptr)) return std::nullopt;
  const GlibText exec(g_key_file_get_string(file.get(), kGroup, "Exec", nullptr));
  if (!exec || !g_utf8_validate(exec.get(), -1, nullptr)) return std::nullopt;
  const std::optional<std::string> program = programOfExec(exec.get());
  if (!program) return std::nullopt;
  return resolveProgram(*program);
}

// Double quotes with the four reserved characters escaped, and "%" doubled, so the Exec value names the
// location as a whole, whatever characters it holds.
std::string quotedForExec(const std::string& location) {
  std::string quoted = "\"";
  // For example, /opt/50% $x becomes "/opt/50%% \$x", which programOfExec turns back into the same
  // text.
  for (const char c : location) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Trailing slashes do not count: "/opt/App/" gives "App", while "/" gives an empty text.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path);
}

// The entry's file name keeps to plain characters, whatever the location's name holds.
std::string entryBaseName(const std::string& location) {
  std::string base;
  for (const char c : lastComponent(location)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    base += plain ? c : '-';
  }
  // An empty name becomes "item" and ".tool" becomes "item.tool", so the entry is never a hidden
  // file.
  if (base.empty() || base.front() == '.') base.insert(0, "item");
  return base;
}

}  // namespace

std::vector<LoginItem> loginItems() {
  const std::string folder = autostartDirectory();
  std::optional<std::vector<std::string>> names = contentsOfDirectory(folder);
  if (!names) return {};
  std::erase_if(*names, [](const std::string& name) {
    return name.size() <= kEntrySuffix.size() || !name.ends_with(kEntrySuffix);
  });
  // Sorted before the cut, so the limit keeps the same entries whatever order the folder gives
  // them in. Entries that are later left out still count towards it.
  std::sort(names->begin(), names->end());
  if (names->size() > LoginItemLimits::maxEntries) names->resize(LoginItemLimits::maxEntries);
  std::vector<LoginItem> items;
  for (const std::string& name : *names) {
    std::string entryPath = appendingPathComponent(folder, name);
    if (std::optional<std::string> location = locationOfEntry(entryPath)) {
      items.push_back({std::move(entryPath), std::move(*location)});
    }
  }
  return items;
}

std::optional<Error> addLoginItem(const std::string& location) {
  // Checked before anything is created. With a length given, this also refuses a NUL byte, at
  // which the c_str() calls below would cut the text short.
  if (!g_utf8_validate(location.data(), static_cast<gssize>(location.size()), nullptr)) {
    return errorFromErrno(EILSEQ, "A login item names its file in UTF-8, unlike", location);
  }
  const std::string folder = autostartDirectory();
  if (itemKind(folder) != ItemKind::Directory) {
    if (auto error = createDirectory(folder, true)) return error;
  }
  const std::string base = entryBaseName(location);
  std::string entryPath = appendingPathComponent(folder, base + std::string(kEntrySuffix));
  struct stat existing {};
  // lstat also counts a dangling symbolic link as a taken name. The names tried are tool.desktop,
  // tool-2.desktop and so on up to tool-1000.desktop. Adding the same location twice thus gives
  // two entries.
  for (int suffix = 2; ::lstat(entryPath.c_str(), &existing) == 0; ++suffix) {
    if (suffix > 1000) return errorFromErrno(EEXIST, "No free name for a login item in", folder);
    entryPath =
        appendingPathComponent(folder, base + "-" + std::to_string(suffix) + std::string(kEntrySuffix));
  }

  const KeyFile file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, "Type", "Application");
  g_key_file_set_string(file.get(), kGroup, "Name", lastComponent(location).c_str());
  // The key file escapes backslashes once more when storing the value; g_key_file_get_string
  // undoes that layer before programOfExec undoes the quoting.
  g_key_file_set_string(file.get(), kGroup, "Exec", quotedForExec(location).c_str());
  gsize length = 0;
  const GlibText contents(g_key_file_to_data(file.get(), &length, nullptr));
  if (!contents) return errorFromErrno(ENOMEM, "Could not write", entryPath);
  return writeFileAtomically(entryPath, std::string(contents.get(), length));
}

// Deletes the entry file, not the program it starts. An entry that is already gone is reported as
// an error.
std::optional<Error> removeLoginItem(const LoginItem& item) {
  if (::unlink(item.entryPath.c_str()) != 0) return errorFromErrno(errno, "Could not remove", item.entryPath);
  return std::nullopt;
}

}  // namespace platform
