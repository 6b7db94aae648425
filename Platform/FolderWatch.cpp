#include "Platform/FolderWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/BackgroundThread.h"
#include "Platform/FileSystem.h"
#include "Platform/ForkSafeLocks.h"
#include "Platform/InotifyNotices.h"
#include "Platform/SystemLog.h"

namespace platform {
namespace {

// Entries coming and going, and the folder itself going. Writes into the files send nothing, so lines
// appended to the folder's files (ours or another process's) never wake the thread.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The watched folder itself gone, its file system unmounted, or the watch lost.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

std::chrono::system_clock::time_point timePoint(std::int64_t seconds, std::int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::nanoseconds(nanoseconds)));
}

// What the file at `path` (a link not followed), or open on `descriptor` when `path` is empty, is: absent
// with errno set when it cannot be asked.
template <typename Found>
std::optional<Found> identify(int descriptor, const char* path) {
  struct statx status {};
  const int flags = path[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(descriptor, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME, &status) == 0) {
    const statx_timestamp& made = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
    return Found{{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino},
                 S_ISREG(status.stx_mode),
                 timePoint(made.tv_sec, made.tv_nsec)};
  }
  if (errno != ENOSYS && errno != EPERM) return std::nullopt;
  // A kernel or sandbox that refuses statx.
  struct stat fallback {};
  if (::fstatat(descriptor, path, &fallback, flags) != 0) return std::nullopt;
  return Found{{fallback.st_dev, fallback.st_ino},
               S_ISREG(fallback.st_mode),
               timePoint(fallback.st_mtim.tv_sec, fallback.st_mtim.tv_nsec)};
}

template <class Entries>
typename Entries::iterator entryNamed(Entries& entries, const std::string& name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const FolderEntry& entry, const std::string& key) { return entry.name < key; });
}

}  // namespace

FolderWatch::FolderWatch(std::string folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {
  inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) inotifyError_ = errno;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotifyFd_ >= 0 && wakeFd_ >= 0) epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ >= 0) {
    // One wake-up for the notices each time they are armed; the thread arms them again once it has read.
    epoll_event notices{EPOLLIN | EPOLLONESHOT, {.fd = inotifyFd_}};
    epoll_event wake{EPOLLIN, {.fd = wakeFd_}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, inotifyFd_, &notices) == 0 &&
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) == 0) {
      armed_ = true;
      inEpollSet_ = true;
    } else {
      ::close(epollFd_);
      epollFd_ = -1;
    }
  }
  if (epollFd_ < 0 && inotifyFd_ >= 0) {
    inotifyError_ = errno;
    ::close(inotifyFd_);
    inotifyFd_ = -1;
  }
  ForkSafeLocks::add(&mutex_, &inForkedChild, this);
}

FolderWatch::~FolderWatch() {
  stop();
  ForkSafeLocks::remove(&mutex_);
}

void FolderWatch::stop() {
  std::thread running;
  int wake = -1;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    if (followed_ == Followed::named) followed_ = Followed::unwatched;
    running = std::move(thread_);
    wake = wakeFd_;
  }
  if (running.joinable()) {
    if (forked_) {
      // A forked child's copy: the thread lives in the parent, which shares the wake-up descriptor, so
      // waking it would stop the parent's watch, and joining would never return.
      running.detach();
    } else {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
      running.join();
    }
  }
  const std::lock_guard lock(mutex_);
  for (int* fd : {&epollFd_, &inotifyFd_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  watchDescriptor_ = -1;
  complete_ = false;
}

bool FolderWatch::caughtUp() const {
  const std::lock_guard lock(mutex_);
  int queued = 0;
  return stopped_ || watchDescriptor_ < 0 ||
         (!reading_ && ::ioctl(inotifyFd_, FIONREAD, &queued) == 0 && queued == 0);
}

void FolderWatch::inForkedChild(void* watch) {
  auto* self = static_cast<FolderWatch*>(watch);
  self->forked_ = true;
  self->stopped_ = true;
  self->complete_ = false;
  if (self->followed_ == Followed::named) self->followed_ = Followed::unwatched;
}

void FolderWatch::watchFolder(std::string folder, std::string prefix) {
  const std::lock_guard lock(mutex_);
  ++changes_;
  dropWatch();
  folder_ = std::move(folder);
  prefix_ = std::move(prefix);
  if (followed_ == Followed::named) followed_ = Followed::unwatched;
}

std::optional<std::vector<FolderEntry>> FolderWatch::entries() {
  const std::lock_guard lock(mutex_);
  ++changes_;
  const bool watching = arm();
  if (watching && complete_) return std::vector<FolderEntry>(known_.begin(), known_.end());
  ++othersChanges_;
  const std::optional<std::vector<std::string>> names = contentsOfDirectory(folder_);
  if (!names) return std::nullopt;
  std::vector<FolderEntry> present;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix_)) continue;
    if (auto madeAt = regularFileCreationTime(appendingPathComponent(folder_, name)))
      present.push_back({name, *madeAt});
  }
  std::sort(present.begin(), present.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  // Armed before the listing: whatever changes after it is told.
  if (watching) {
    known_.assign(present.begin(), present.end());
    complete_ = true;
  }
  return present;
}

void FolderWatch::follow(const std::string& name, int descriptor, bool made) {
  const std::lock_guard lock(mutex_);
  ++changes_;
  followedName_ = name;
  const std::optional<Found> found = identify<Found>(descriptor, "");
  followedId_ = found ? std::optional(found->id) : std::nullopt;
  if (found && complete_) {
    const auto entry = entryNamed(known_, name);
    if (entry != known_.end() && entry->name == name) {
      entry->madeAt = found->madeAt;
    } else {
      known_.insert(entry, {name, found->madeAt});
    }
  }
  if (stopped_ || watchDescriptor_ < 0 || !followedId_) {
    followed_ = Followed::unwatched;
    return;
  }
  // A file that this open made has its notice queued by now: on the watched folder, it says that the path
  // still leads there; and whatever came after it about the name is taken in with it, when the own changes
  // end (one read of the notices for all of them).
  if (ownChanges_ && made && !threadTookNotices_) {
    expectOwnNotice(IN_CREATE, name);
    followed_ = Followed::named;
    followedToBeConfirmed_ = true;
    return;
  }
  confirmFollowed();
}

void FolderWatch::confirmFollowed() {
  // The path may lead to another folder now (one above it renamed and replaced), which answers a new watch.
  if (!arm() || !followedId_) {
    followed_ = Followed::unwatched;
    return;
  }
  // Deleted between its open and now, the kernel's notice may have come before the file was followed.
  followed_ = followedStillNamed() ? Followed::named : Followed::gone;
}

void FolderWatch::forget(const std::string& name) {
  const std::lock_guard lock(mutex_);
  ++changes_;
  const auto entry = entryNamed(known_, name);
  if (entry != known_.end() && entry->name == name) known_.erase(entry);
  if (ownChanges_) expectOwnNotice(IN_DELETE, name);
}

std::uint64_t FolderWatch::othersChanges() const {
  const std::lock_guard lock(mutex_);
  return othersChanges_;
}

bool FolderWatch::unchangedSince(std::uint64_t mark) const {
  const std::lock_guard lock(mutex_);
  return !stopped_ && watchDescriptor_ >= 0 && complete_ && othersChanges_ == mark;
}

void FolderWatch::expectOwnNotice(std::uint32_t mask, const std::string& name) {
  // The places are kept from one new file to the next, so that their names need no new allocation.
  if (ownNoticeCount_ == ownNotices_.size()) ownNotices_.emplace_back();
  OwnNotice& notice = ownNotices_[ownNoticeCount_++];
  notice.mask = mask;
  notice.name.assign(name);
}

void FolderWatch::beginOwnChanges() {
  const std::lock_guard lock(mutex_);
  if (stopped_ || watchDescriptor_ < 0 || epollFd_ < 0) return;
  ownChanges_ = true;
  threadTookNotices_ = reading_;
  ownNoticeCount_ = 0;
  // Taken out of the set, not left in it with no events: epoll always adds EPOLLERR and EPOLLHUP, and the
  // kernel's wake-up for a notice names no event, so a registration with no events still wakes the thread
  // (to find nothing) for every notice.
  if (armed_ && epoll_ctl(epollFd_, EPOLL_CTL_DEL, inotifyFd_, nullptr) == 0) {
    armed_ = false;
    inEpollSet_ = false;
  }
}

void FolderWatch::endOwnChanges() {
  {
    const std::lock_guard lock(mutex_);
    if (!ownChanges_) return;
  }
  const bool madeFollowed = takeOwnNotices();
  const std::lock_guard lock(mutex_);
  ownChanges_ = false;
  ownNoticeCount_ = 0;
  if (followedToBeConfirmed_) {
    followedToBeConfirmed_ = false;
    // Without the notice of its making, the path may lead to another folder now.
    if (!madeFollowed) confirmFollowed();
  }
  // The thread, still reading, arms them itself when it is done.
  if (!reading_) rearm();
}

void FolderWatch::rearm() {
  if (armed_ || stopped_ || epollFd_ < 0) return;
  // Notices queued meanwhile wake the thread at once.
  epoll_event notices{EPOLLIN | EPOLLONESHOT, {.fd = inotifyFd_}};
  if (epoll_ctl(epollFd_, inEpollSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, inotifyFd_, &notices) == 0) {
    armed_ = true;
    inEpollSet_ = true;
    return;
  }
  // Nothing would wake the thread again: every answer comes from looking.
  dropWatch();
  stopped_ = true;
  if (followed_ == Followed::named) followed_ = Followed::unwatched;
}

bool FolderWatch::takeOwnNotices() {
  bool madeFollowed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got <= 0) break;
    forEachInotifyNotice(buffer, static_cast<std::size_t>(got), [&](const inotify_event& event) {
      bool own = false;
      {
        const std::lock_guard lock(mutex_);
        const std::uint32_t kind = event.mask & (IN_CREATE | IN_DELETE | IN_ISDIR | IN_Q_OVERFLOW);
        if (event.wd == watchDescriptor_ && event.len > 0) {
          const std::string_view name(event.name);
          const auto live = ownNotices_.begin() + static_cast<std::ptrdiff_t>(ownNoticeCount_);
          const auto notice = std::find_if(ownNotices_.begin(), live, [&](const OwnNotice& n) {
            return n.mask == kind && n.name == name;
          });
          if (notice != live) {
            own = true;
            if (kind == IN_CREATE && name == followedName_) madeFollowed = true;
            // Its place goes to the last one still to come.
            std::swap(*notice, ownNotices_[--ownNoticeCount_]);
          }
        }
      }
      if (!own) take(event);
    });
    // Less than the longest notice left unfilled: the queue was empty when it was read.
    if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
  }
  return madeFollowed;
}

bool FolderWatch::arm() {
  if (stopped_) return false;
  if (inotifyFd_ < 0) {
    reportRefusal(errorFromErrno(inotifyError_, "Cannot watch the log folder", folder_).description);
    return false;
  }
  // The same folder answers the same watch; a folder made again at the path (or one whose parent was
  // renamed and replaced) answers a new one.
  const int descriptor = inotify_add_watch(inotifyFd_, folder_.c_str(), kFolderEvents);
  if (descriptor < 0) {
    const int error = errno;
    dropWatch();
    // No watches left for this user (ENOSPC), or no kernel memory for one.
    if (error == ENOSPC || error == ENOMEM)
      reportRefusal(errorFromErrno(error, "Cannot watch the log folder", folder_).description);
    return false;
  }
  if (descriptor != watchDescriptor_) {
    dropWatch();
    watchDescriptor_ = descriptor;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = startBackgroundThread([this] { read(); });
    } catch (const std::system_error& error) {
      dropWatch();
      stopped_ = true;
      reportRefusal(std::string("Cannot watch the log folder: ") + error.what());
      return false;
    }
  }
  return true;
}

void FolderWatch::dropWatch() {
  if (watchDescriptor_ >= 0 && inotifyFd_ >= 0) inotify_rm_watch(inotifyFd_, watchDescriptor_);
  watchDescriptor_ = -1;
  complete_ = false;
  ++othersChanges_;
}

void FolderWatch::reportRefusal(const std::string& description) {
  if (refusalReported_) return;
  refusalReported_ = true;
  SystemLog::print("%@; each line checks its own file instead", description);
}

std::optional<FolderWatch::Found> FolderWatch::find(const std::string& name) const {
  return identify<Found>(AT_FDCWD, appendingPathComponent(folder_, name).c_str());
}

bool FolderWatch::followedStillNamed() const {
  const std::optional<Found> found = find(followedName_);
  return sameFile(found, errno, *followedId_);
}

bool FolderWatch::sameFile(const std::optional<Found>& found, int error, const FileId& id) {
  // A folder we may no longer search says nothing about the file.
  if (!found) return error != ENOENT && error != ENOTDIR;
  return found->id.device == id.device && found->id.inode == id.inode;
}

// One notice. What it asks about is looked at without the lock, so that the writer never waits on the file
// system for the thread; a change that the writer made meanwhile has it looked at again.
void FolderWatch::take(const inotify_event& event) {
  enum class Kind { entry, lost, folderGone };
  Kind kind = Kind::entry;
  {
    const std::lock_guard lock(mutex_);
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Notices were lost: the next new file lists the folder, and the file written is looked at now.
      complete_ = false;
      ++othersChanges_;
      kind = Kind::lost;
    } else if (event.wd != watchDescriptor_ || watchDescriptor_ < 0 ||
               ((event.mask & kFolderGone) == 0 && event.len == 0)) {
      return;  // a watch let go already, or nothing about an entry
    } else if ((event.mask & kFolderGone) != 0) {
      // A folder moved away is not followed: new files go where the path leads.
      if ((event.mask & IN_IGNORED) == 0) inotify_rm_watch(inotifyFd_, watchDescriptor_);
      watchDescriptor_ = -1;
      complete_ = false;
      ++othersChanges_;
      kind = Kind::folderGone;
    }
  }
  const std::string name = kind == Kind::entry ? std::string(event.name) : std::string();
  for (;;) {
    std::uint64_t seen = 0;
    std::string entryPath;
    std::string followedPath;
    {
      const std::lock_guard lock(mutex_);
      if (kind == Kind::entry && event.wd != watchDescriptor_) return;  // the folder went meanwhile
      if (kind == Kind::folderGone && watchDescriptor_ >= 0) return;    // another folder is watched now
      seen = changes_;
      if (kind == Kind::entry && (name == followedName_ || name.starts_with(prefix_)))
        entryPath = appendingPathComponent(folder_, name);
      if (followed_ == Followed::named && (kind != Kind::entry || name == followedName_))
        followedPath = appendingPathComponent(folder_, followedName_);
      if (entryPath.empty() && followedPath.empty()) return;
    }
    const std::optional<Found> entry =
        entryPath.empty() ? std::nullopt : identify<Found>(AT_FDCWD, entryPath.c_str());
    const int entryError = errno;
    const std::optional<Found> followed = followedPath.empty() || followedPath == entryPath
                                              ? entry
                                              : identify<Found>(AT_FDCWD, followedPath.c_str());
    const int followedError = followedPath == entryPath ? entryError : errno;
    const std::lock_guard lock(mutex_);
    if (changes_ != seen) continue;
    if (!entryPath.empty() && complete_) {
      const auto listed = entryNamed(known_, name);
      const bool isListed = listed != known_.end() && listed->name == name;
      if (entry && entry->regular) {
        if (!isListed) {
          known_.insert(listed, {name, entry->madeAt});
          ++othersChanges_;
        } else if (listed->madeAt != entry->madeAt) {
          listed->madeAt = entry->madeAt;
          ++othersChanges_;
        }
      } else if (isListed) {
        known_.erase(listed);
        ++othersChanges_;
      }
    }
    if (!followedPath.empty() && followed_ == Followed::named) {
      if (!sameFile(followed, followedError, *followedId_)) {
        followed_ = Followed::gone;
      } else if (kind == Kind::folderGone) {
        followed_ = Followed::unwatched;  // no watch left to tell
      }
    }
    return;
  }
}

void FolderWatch::read() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    epoll_event ready[2];
    const int count = ::epoll_wait(epollFd_, ready, 2, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (std::any_of(ready, ready + count, [this](const epoll_event& e) { return e.data.fd == wakeFd_; }))
      return;
    {
      const std::lock_guard lock(mutex_);
      armed_ = false;  // one-shot: it woke us
      reading_ = true;
    }
    for (;;) {
      const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
      if (got <= 0) break;  // all read
      {
        const std::lock_guard lock(mutex_);
        if (ownChanges_) threadTookNotices_ = true;
      }
      forEachInotifyNotice(buffer, static_cast<std::size_t>(got),
                           [this](const inotify_event& event) { take(event); });
    }
    const std::lock_guard lock(mutex_);
    reading_ = false;
    // During the writer's own changes, the writer reads and arms them again.
    if (!ownChanges_) rearm();
  }
  // The watch cannot be read: every answer comes from looking.
  const std::lock_guard lock(mutex_);
  dropWatch();
  stopped_ = true;
  if (followed_ == Followed::named) followed_ = Followed::unwatched;
}

}  // namespace platform
