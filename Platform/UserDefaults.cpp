#include "Platform/UserDefaults.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Platform/BackgroundThread.h"
#include "Platform/FileSystem.h"
#include "Platform/ForkSafeLocks.h"
#include "Platform/InotifyNotices.h"
#include "Platform/LogText.h"
#include "Platform/ProcessLifetime.h"
#include "Platform/SystemLog.h"

namespace platform {
namespace {

constexpr const char* kGroup = "Defaults";
constexpr std::size_t kMaxFileBytes = std::size_t{1024} * 1024;

std::int64_t parseInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text == "true") return 1;
  std::int64_t value = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The settings folder's own events: the file is replaced by rename, so the folder is what we watch.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
// An ancestor's, while the settings folder is missing: the next folder on the way down appearing.
constexpr std::uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO;
// The watched folder itself going away (or the watch lost): time to watch another.
constexpr std::uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

struct KeyFileDeleter {
  void operator()(GKeyFile* keyFile) const { g_key_file_free(keyFile); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// The key file's text: empty when there is no file, absent when a file is there but cannot be read.
std::optional<std::string> readKeyFileText(const std::string& path) {
  std::optional<std::string> contents = readFileBounded(path, kMaxFileBytes);
  if (!contents && itemKind(path) == ItemKind::None) return std::string();
  return contents;
}

// Absent when `text` is not a key file.
std::optional<KeyFile> parseKeyFile(std::string_view text) {
  KeyFile keyFile(g_key_file_new());
  if (!text.empty() &&
      !g_key_file_load_from_data(
          keyFile.get(), text.data(), text.size(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr)) {
    return std::nullopt;
  }
  return keyFile;
}

// What the file holds now; an empty store when there is no file. Absent when a file is there but cannot be
// read or parsed, so that saving never replaces what another program keeps there with our keys alone.
std::optional<KeyFile> loadKeyFile(const std::string& path) {
  const std::optional<std::string> text = readKeyFileText(path);
  if (!text) return std::nullopt;
  return parseKeyFile(*text);
}

// Whether `written` reads back every value of `original` as it was, but for the keys of our `changes`: the
// key file format does not carry every byte (a carriage return at the end of a value, for one), so a save
// that would alter another program's value is not made.
bool keepsOtherValues(GKeyFile* original, GKeyFile* written,
                      const std::vector<std::pair<std::string, std::string>>& changes) {
  gsize groupCount = 0;
  gchar** groups = g_key_file_get_groups(original, &groupCount);
  bool kept = true;
  for (gsize g = 0; kept && g < groupCount; ++g) {
    gsize keyCount = 0;
    gchar** keys = g_key_file_get_keys(original, groups[g], &keyCount, nullptr);
    for (gsize k = 0; kept && keys != nullptr && k < keyCount; ++k) {
      const bool ours =
          std::strcmp(groups[g], kGroup) == 0 &&
          std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == keys[k]; });
      if (ours) continue;
      gchar* before = g_key_file_get_value(original, groups[g], keys[k], nullptr);
      gchar* after = g_key_file_get_value(written, groups[g], keys[k], nullptr);
      kept = before != nullptr && after != nullptr && std::strcmp(before, after) == 0;
      g_free(before);
      g_free(after);
    }
    g_strfreev(keys);
  }
  g_strfreev(groups);
  return kept;
}

}  // namespace

UserDefaults* UserDefaults::standard() {
  // Kept until exit (released only by an unloaded module): lines logged at exit (a host's exit handler, a
  // thread still logging) read the threshold.
  static UserDefaults* const instance = []() -> UserDefaults* {
    // The environment is read once, when the store is made.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
    const char* home = std::getenv("HOME");            // NOLINT(concurrency-mt-unsafe)
    std::string configHome;
    if (xdg != nullptr && xdg[0] == '/') {
      configHome = xdg;
    } else if (home != nullptr && home[0] == '/') {
      configHome = appendingPathComponent(home, ".config");
    } else {
      return nullptr;
    }
    return keepUntilExit(new UserDefaults(appendingPathComponent(configHome, "Kavex Palisto/defaults.conf")));
  }();
  // The watcher thread runs our code, so it ends with the program or the unloaded module.
  struct StopWatchingAtExit {
    UserDefaults* store;
    ~StopWatchingAtExit() {
      if (store != nullptr) store->stopWatching();
    }
  };
  static const StopWatchingAtExit stopWatchingAtExit{instance};
  return instance;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)), ownerPid_(::getpid()) {
  // The folder is the store's own: made for the user alone, and narrowed to the user when found wider.
  const std::string directory = directoryOf(path_);
  if (itemKind(directory) != ItemKind::Directory) createDirectory(directory, true, kPrivateDirectoryMode);
  if (auto error = restrictDirectoryToOwner(directory)) SystemLog::print("%@", error->description);
  inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotifyFd_ >= 0) armWatch();
  reload();
  ForkSafeLocks::add(&mutex_);
  if (inotifyFd_ >= 0 && wakeFd_ >= 0) {
    try {
      watcher_ = startBackgroundThread([this] { watch(); });
    } catch (const std::system_error& error) {
      // Without a watcher the values stay those of the start; the host keeps running.
      SystemLog::print("Could not watch the user defaults: %@", error.what());
    }
  }
}

UserDefaults::~UserDefaults() {
  stopWatching();
  ForkSafeLocks::remove(&mutex_);
}

void UserDefaults::stopWatching() {
  if (watcher_.joinable()) {
    if (::getpid() != ownerPid_) {
      // A child that exits normally after fork: the watcher lives only in the parent, which shares the
      // wake-up descriptor, so waking it would stop the parent's watcher and joining would never return.
      watcher_.detach();
    } else {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
      watcher_.join();
    }
  }
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  inotifyFd_ = -1;
  wakeFd_ = -1;
}

void UserDefaults::armWatch() {
  if (watchDescriptor_ >= 0) inotify_rm_watch(inotifyFd_, watchDescriptor_);
  watchDescriptor_ = -1;
  const std::string folder = directoryOf(path_);
  // Folders may come and go while we look; a few rounds settle it, and the next event tries again.
  for (int round = 0; round < 8; ++round) {
    std::string target = folder;
    std::string below;
    while (itemKind(target) != ItemKind::Directory && target != "/" && target != ".") {
      below = target.substr(target.rfind('/') + 1);
      target = directoryOf(target);
    }
    const bool isFolder = target == folder;
    const int descriptor = inotify_add_watch(
        inotifyFd_, target.c_str(), (isFolder ? kFolderEvents : kAncestorEvents) | kGoneEvents | IN_ONLYDIR);
    if (descriptor < 0) continue;  // gone again before the watch was set
    // A folder made before the watch was set sends no event: look again.
    if (!isFolder && itemKind(appendingPathComponent(target, below)) == ItemKind::Directory) {
      inotify_rm_watch(inotifyFd_, descriptor);
      continue;
    }
    watchDescriptor_ = descriptor;
    watchingFolder_ = isFolder;
    awaitedName_ = below;
    return;
  }
}

void UserDefaults::watch() {
  const std::string fileName = path_.substr(path_.rfind('/') + 1);
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    bool rearm = false;
    for (;;) {
      const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
      if (got <= 0) break;
      forEachInotifyNotice(buffer, static_cast<std::size_t>(got), [&](const inotify_event& event) {
        // Lost events mean looking at everything again; events of a watch let go already count for nothing.
        const bool current = event.wd == watchDescriptor_;
        if ((event.mask & IN_Q_OVERFLOW) != 0 || (current && (event.mask & kGoneEvents) != 0) ||
            (current && !watchingFolder_ && event.len > 0 && awaitedName_ == event.name)) {
          rearm = true;
        } else if (current && watchingFolder_ && (event.len == 0 || fileName == event.name)) {
          relevant = true;
        }
      });
    }
    // Watching another folder is followed by a reload, since the file may have come or gone meanwhile.
    if (rearm) armWatch();
    if (relevant || rearm) reload();
  }
}

void UserDefaults::reload() {
  std::vector<Entry> fresh;
  const std::optional<KeyFile> keyFile = loadKeyFile(path_);
  gsize count = 0;
  if (gchar** keys = keyFile ? g_key_file_get_keys(keyFile->get(), kGroup, &count, nullptr) : nullptr) {
    for (gsize i = 0; i < count; ++i) {
      gchar* value = g_key_file_get_value(keyFile->get(), kGroup, keys[i], nullptr);
      if (value == nullptr) continue;
      fresh.push_back(Entry{keys[i], value, parseInteger(value)});
      g_free(value);
    }
    g_strfreev(keys);
  }
  const std::lock_guard lock(mutex_);
  entries_ = std::move(fresh);
  for (const auto& change : pending_) {
    const std::string& key = change.first;
    const std::string& value = change.second;
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (found == entries_.end()) {
      entries_.push_back(Entry{key, value, parseInteger(value)});
    } else {
      found->value = value;
      found->integer = parseInteger(value);
    }
  }
  publishIntegers();
}

void UserDefaults::publishIntegers() {
  const std::size_t known = publishedSlots_.load(std::memory_order_relaxed);
  const auto published = [&](std::string_view key, std::size_t count) {
    return std::any_of(integerSlots_.begin(), integerSlots_.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](const IntegerSlot& slot) { return slot.name() == key; });
  };
  for (std::size_t i = 0; i < known; ++i) {
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.key == integerSlots_[i].name(); });
    integerSlots_[i].value.store(entry == entries_.end() ? 0 : entry->integer, std::memory_order_relaxed);
  }
  bool every = true;
  for (const Entry& entry : entries_) {
    if (published(entry.key, publishedSlots_.load(std::memory_order_relaxed))) continue;
    if (claimSlot(entry.key, entry.integer) == nullptr) every = false;
  }
  everyIntegerPublished_.store(every, std::memory_order_release);
}

std::atomic<std::int64_t>* UserDefaults::claimSlot(std::string_view key, std::int64_t value) {
  const std::size_t count = publishedSlots_.load(std::memory_order_relaxed);
  if (count == kIntegerSlots || key.size() > integerSlots_[count].key.size()) return nullptr;
  IntegerSlot& slot = integerSlots_[count];
  std::copy(key.begin(), key.end(), slot.key.begin());
  slot.keyLength = key.size();
  slot.value.store(value, std::memory_order_relaxed);
  publishedSlots_.store(count + 1, std::memory_order_release);
  return &slot.value;
}

const std::atomic<std::int64_t>* UserDefaults::integerValueForKey(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const std::size_t count = publishedSlots_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (integerSlots_[i].name() == key) return &integerSlots_[i].value;
  }
  // A slot of its own, which every reload keeps up to date like the slots of the keys in the file.
  const auto entry =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return claimSlot(key, entry == entries_.end() ? 0 : entry->integer);
}

std::int64_t UserDefaults::integerForKey(std::string_view key, std::atomic<std::size_t>& slot) const {
  const std::size_t known = slot.load(std::memory_order_relaxed);
  if (known < publishedSlots_.load(std::memory_order_acquire))
    return integerSlots_[known].value.load(std::memory_order_relaxed);
  const std::size_t count = publishedSlots_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const IntegerSlot& found = integerSlots_[i];
    if (found.name() == key) {
      slot.store(i, std::memory_order_relaxed);
      return found.value.load(std::memory_order_relaxed);
    }
  }
  return integerForKey(key);
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  const std::size_t count = publishedSlots_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const IntegerSlot& slot = integerSlots_[i];
    if (slot.name() == key) return slot.value.load(std::memory_order_relaxed);
  }
  if (everyIntegerPublished_.load(std::memory_order_acquire)) return 0;
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.integer;
  }
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  return std::nullopt;
}

void UserDefaults::setBoolForKey(std::string_view key, bool value) {
  const std::string text = value ? "true" : "false";
  {
    const std::lock_guard lock(mutex_);
    // A value that the file holds already needs no write: every browser start sets the same one.
    const bool stored = std::any_of(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.key == key && e.value == text; });
    const bool waiting =
        std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == key; });
    if (stored && !waiting) return;
    auto found =
        std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == key; });
    if (found == pending_.end()) {
      pending_.emplace_back(std::string(key), text);
    } else {
      found->second = text;
    }
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (entry == entries_.end()) {
      entries_.push_back(Entry{std::string(key), text, value ? 1 : 0});
    } else {
      entry->value = text;
      entry->integer = value ? 1 : 0;
    }
    publishIntegers();
  }
}

bool UserDefaults::synchronize() {
  std::vector<std::pair<std::string, std::string>> changes;
  {
    const std::lock_guard lock(mutex_);
    changes = pending_;
  }
  if (changes.empty()) return true;
  // The file is read once: what is saved is compared with what was read, not with a later version.
  const std::optional<std::string> text = readKeyFileText(path_);
  const std::optional<KeyFile> original = text ? parseKeyFile(*text) : std::nullopt;
  std::optional<KeyFile> keyFile = text ? parseKeyFile(*text) : std::nullopt;
  if (!original || !keyFile) {
    SystemLog::print("Could not save the user defaults: \"%@\" cannot be read as a key file",
                     escapeLineBreaks(path_));
    return false;
  }
  for (const auto& [key, value] : changes)
    g_key_file_set_value(keyFile->get(), kGroup, key.c_str(), value.c_str());
  gsize length = 0;
  gchar* data = g_key_file_to_data(keyFile->get(), &length, nullptr);
  const std::string contents(data, length);
  g_free(data);
  const std::optional<KeyFile> written = parseKeyFile(contents);
  if (!written || !keepsOtherValues(original->get(), written->get(), changes)) {
    SystemLog::print("Could not save the user defaults: saving would change a value that \"%@\" holds",
                     escapeLineBreaks(path_));
    return false;
  }
  if (auto error = writeFileAtomically(path_, contents)) {
    SystemLog::print("Could not save the user defaults: %@", error->description);
    return false;
  }
  const std::lock_guard lock(mutex_);
  std::erase_if(pending_,
                [&](const auto& p) { return std::find(changes.begin(), changes.end(), p) != changes.end(); });
  return true;
}

}  // namespace platform
