#pragma once
// Watches one folder for the regular files under a name prefix, and the one file being written there for
// losing its name (deleted, moved away, or its folder with it), so that a writer learns of both from the
// kernel instead of asking the file system before each line or listing the folder for each new file. A
// thread of its own reads the kernel's notices. Where the kernel refuses a watch, the answers come from
// looking instead, and the system log says so once.
// The writer's own changes (a new file, the oldest removed) would wake that thread for notices that tell the
// writer nothing new, and waking a sleeping thread costs more than those file operations themselves; so
// around them the thread is not woken, and the writer takes the notices in itself.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct inotify_event;

namespace platform {

struct FolderEntry {
  std::string name;
  std::chrono::system_clock::time_point madeAt;  // birth time, or the last modification where none is kept
};

class FolderWatch {
 public:
  // What is known of the followed file.
  enum class Followed : std::uint8_t {
    named,      // under its name in the folder, as far as the kernel has told
    gone,       // deleted or moved away, alone or with its folder
    unwatched,  // nothing follows it (no watch, the watch stopped, a forked child): ask the file itself
  };

  FolderWatch(std::string folder, std::string prefix);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches another folder or prefix from the next call on; what was known of the former is forgotten.
  void watchFolder(std::string folder, std::string prefix);

  // The regular files under the prefix (a link is not followed), sorted by name: from what the kernel has
  // told since the folder was last listed, or from listing it where that is not everything (the first
  // time, after the kernel dropped notices, after the folder went or was made again, without a watch).
  // Absent when the folder cannot be read.
  std::optional<std::vector<FolderEntry>> entries();

  // Follows the file open on `descriptor`, just opened under `name` in the folder (`made`: made by that
  // open); it counts among the entries at once.
  void follow(const std::string& name, int descriptor, bool made = false);

  // A file that the caller removed leaves the entries at once, before the kernel's notice comes.
  void forget(const std::string& name);

  // While one lives, the caller's own changes to the folder (follow() of a file it made, forget() of one it
  // removed) wake no thread: their notices are taken in by the caller, with any others that came meanwhile,
  // when it ends. Only one at a time, from the thread that makes the changes.
  class OwnChanges {
   public:
    explicit OwnChanges(FolderWatch& watch) : watch_(watch) { watch_.beginOwnChanges(); }
    ~OwnChanges() { watch_.endOwnChanges(); }
    OwnChanges(const OwnChanges&) = delete;
    OwnChanges& operator=(const OwnChanges&) = delete;

   private:
    FolderWatch& watch_;
  };

  // How often what is known of the folder changed other than by follow() and forget(), or was looked at
  // afresh; and whether entries() would still answer what it answered when the count was `mark` (updated
  // by the caller's follow() and forget() since), so that a caller may keep its own list instead of asking.
  std::uint64_t othersChanges() const;
  bool unchangedSince(std::uint64_t mark) const;

  // Asked before every log line: one relaxed load. A deletion or move is seen here as soon as the thread
  // has read the kernel's notice, microseconds after it on a machine that is not starved.
  Followed followed() const noexcept { return followed_.load(std::memory_order_relaxed); }

  // Stops the thread for good (at exit, at unload); from then on every answer comes from looking.
  void stop();

  // Whether every notice that the kernel has queued so far has been taken in, or there is no watch: for
  // tests and diagnostics, which wait for it instead of for a while.
  bool caughtUp() const;

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
  };
  struct Found {
    FileId id;
    bool regular;
    std::chrono::system_clock::time_point madeAt;
  };
  struct OwnNotice {
    std::uint32_t mask;  // IN_CREATE or IN_DELETE
    std::string name;
  };

  // All with mutex_ held but read(), which takes it for each batch of notices.
  bool arm();  // whether the folder at the path is watched now
  void dropWatch();
  void reportRefusal(const std::string& description);  // once
  std::optional<Found> find(const std::string& name) const;
  bool followedStillNamed() const;
  // Whether the followed file is still at its name in the watched folder, looked at.
  void confirmFollowed();
  static bool sameFile(const std::optional<Found>& found, int error, const FileId& id);

  void read();  // the thread
  void take(const inotify_event& event);
  void rearm();  // with mutex_ held: the thread is woken by the next notice

  void expectOwnNotice(std::uint32_t mask, const std::string& name);
  void beginOwnChanges();
  void endOwnChanges();
  // Reads what the kernel has queued, taking in all but the caller's own notices; answers whether the notice
  // of the followed file's making was among them.
  bool takeOwnNotices();

  static void inForkedChild(void* watch);

  mutable std::mutex mutex_;
  std::string folder_;
  std::string prefix_;
  int inotifyFd_ = -1;
  int inotifyError_ = 0;  // why there is no inotify instance
  int wakeFd_ = -1;
  int epollFd_ = -1;  // what the thread waits on: the notices (one wake-up each time it is armed) and wakeFd_
  int watchDescriptor_ = -1;
  bool refusalReported_ = false;
  bool stopped_ = false;  // by stop(), or a forked child's copy whose thread stayed in the parent
  bool forked_ = false;
  bool complete_ = false;    // known_ holds every entry of the folder
  bool reading_ = false;     // the thread has notices in hand that it has not taken in yet
  bool armed_ = false;       // the next notice wakes the thread
  bool inEpollSet_ = false;  // the notices are in epollFd_'s set (armed, or disabled by their one shot)
  bool ownChanges_ = false;  // an OwnChanges lives
  bool threadTookNotices_ = false;      // ... and the thread read notices meanwhile, perhaps the caller's own
  bool followedToBeConfirmed_ = false;  // by the notice of its making, when the own changes end
  std::vector<OwnNotice> ownNotices_;   // the first ownNoticeCount_: the caller's own notices still to come
  std::size_t ownNoticeCount_ = 0;
  std::uint64_t changes_ = 0;  // the writer's changes to what is known, so a look made meanwhile is redone
  std::uint64_t othersChanges_ = 0;
  // Sorted by name: the oldest file, which goes at each new file, mostly stands first.
  std::deque<FolderEntry> known_;
  std::string followedName_;
  std::optional<FileId> followedId_;
  std::atomic<Followed> followed_{Followed::unwatched};
  std::thread thread_;
};

}  // namespace platform
