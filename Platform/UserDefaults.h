#pragma once
// The user defaults store: a per-user key file, group [Defaults], that other programs may change while we
// run. A watcher thread reloads it when it changes, so reading a value costs no system call. It follows its
// folder, and the folders above it, being removed and made again.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

class UserDefaults {
 public:
  // The store at `$XDG_CONFIG_HOME/Kavex Palisto/defaults.conf` (default `~/.config`), made on first use;
  // absent when the process has no home to keep it in. It is never destroyed, so that lines logged at exit
  // still read it; its watcher stops at exit (or when the module is unloaded) and its values stay as they
  // were.
  static UserDefaults* standard();

  // The file's folder is made when missing, and it and a folder found are kept to the user alone (mode 0700).
  explicit UserDefaults(std::string path);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // 0 when the key is absent or its value is not a whole number ("true" counts 1, "false" 0).
  std::int64_t integerForKey(std::string_view key) const;
  // The same for a key read on every log line, by a caller that keeps `slot` with the key for this store: it
  // notes where the key's value was found, and the next reads go there at once (a key keeps its slot).
  std::int64_t integerForKey(std::string_view key, std::atomic<std::size_t>& slot) const;
  // Where the integer value of `key` is kept up to date from now on, 0 while the key is absent, for a key
  // read on every log line: one relaxed load reads it, also while the key is not there. Absent when no slot
  // is left (or the key is too long for one); the caller then asks integerForKey.
  const std::atomic<std::int64_t>* integerValueForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key) const;

  // Held in memory until `synchronize` writes it into the file.
  void setBoolForKey(std::string_view key, bool value);
  // Writes pending changes into the file atomically, keeping what others wrote there; answers success.
  bool synchronize();

  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::int64_t integer;
  };

  // Integer values are also published in fixed slots that a reader scans without the mutex: a slot's key is
  // written once, before the count that makes it visible, and never changes; its value is atomic. The log
  // threshold is read on every log call, so it must cost neither a lock nor a system call.
  struct IntegerSlot {
    std::array<char, 48> key{};
    std::size_t keyLength = 0;
    std::atomic<std::int64_t> value{0};
    std::string_view name() const { return {key.data(), keyLength}; }
  };
  static constexpr std::size_t kIntegerSlots = 32;

  void reload();
  void watch();
  void armWatch();         // on the watcher thread (or before it starts)
  void stopWatching();     // joins the watcher; in a forked child, leaves the parent's alone
  void publishIntegers();  // with mutex_ held
  // The next slot, for `key` holding `value`, made visible; none when none is left or the key is too long
  // for one. With mutex_ held.
  std::atomic<std::int64_t>* claimSlot(std::string_view key, std::int64_t value);

  std::string path_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> pending_;
  std::array<IntegerSlot, kIntegerSlots> integerSlots_;
  std::atomic<std::size_t> publishedSlots_{0};
  std::atomic<bool> everyIntegerPublished_{true};  // false: a key without a slot is looked up under the mutex
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  // The settings folder when it exists, else its nearest existing ancestor, watched for the next folder on
  // the way down to appear.
  int watchDescriptor_ = -1;
  bool watchingFolder_ = false;
  std::string awaitedName_;  // while an ancestor is watched: the name that comes next on the way down
  int ownerPid_ = 0;         // a forked child has no watcher of its own and must leave the parent's alone
  std::thread watcher_;
};

}  // namespace platform
