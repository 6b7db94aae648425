/*
 * Queries, reads, writes, copies and removes files and directories through Linux system calls,
 * keeping no state between calls. Operations that change something answer an Error carrying errno
 * and the path, or nothing on success, while the queries fold failure into their ordinary answers.
 * Open descriptors sit in a FileDescriptor, so early returns close them, and errno is copied
 * before any cleanup call that could overwrite it. Variants share one worker: removeItem enters
 * the recursive removeTree, writeOwnFileAtomically checks and then calls writeFileAtomically, and
 * readFileBounded drops the reason that readFileWithin gives.
 */
#include "Platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Platform/FileDescriptor.h"
#include "Platform/LogText.h"

namespace platform {
namespace {

// One write may take only part of the data: if 4 of 10 bytes go out, the next turn starts at byte
// 4 with 6 left. A signal before anything was written just repeats the call. Callers read errno
// after false.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Works by descriptor and entry name, so each level is resolved relative to the directory already
// open; `path` serves only the messages. Trying unlink first removes files and symbolic links
// themselves without following them.
std::optional<Error> removeTree(int parentFd, const char* name, const std::string& path) {
  if (::unlinkat(parentFd, name, 0) == 0) return std::nullopt;
  const int unlinkError = errno;
  // Linux answers EISDIR when asked to unlink a directory, POSIX names EPERM; only these two are
  // worth another try as a directory.
  if (unlinkError != EISDIR && unlinkError != EPERM)
    return errorFromErrno(unlinkError, "Could not remove", path);
  // O_NOFOLLOW keeps a link put here after the unlink attempt from leading the removal into
  // another tree.
  FileDescriptor directoryFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directoryFd.get() < 0) {
    // Not a directory after all (EPERM on a file): the unlink's reason is the one that explains it.
    return errorFromErrno(errno == ENOTDIR || errno == ELOOP ? unlinkError : errno, "Could not remove", path);
  }
  DIR* directory = ::fdopendir(directoryFd.get());
  if (directory == nullptr) return errorFromErrno(errno, "Could not remove", path);
  // The stream now owns the descriptor and closedir closes it; without the release it would be
  // closed twice.
  directoryFd.release();
  std::optional<Error> failure;
  // readdir is safe on a stream that only this call uses.
  while (dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // A failed entry does not stop its siblings from being removed; the last failure met is the
    // one reported.
    if (auto error = removeTree(::dirfd(directory), entry->d_name, path + "/" + entry->d_name))
      failure = error;
  }
  ::closedir(directory);
  // Something is still inside, so removing the directory would only fail as not empty and hide the
  // real reason.
  if (failure) return failure;
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) return errorFromErrno(errno, "Could not remove", path);
  return std::nullopt;
}

}  // namespace

// Follows symbolic links: a link to a directory is a Directory, and a dangling link is None, as is
// whatever cannot be examined.
ItemKind itemKind(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return ItemKind::None;
  return S_ISDIR(status.st_mode) ? ItemKind::Directory : ItemKind::Other;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::chrono::system_clock::time_point> regularFileCreationTime(const std::string& path) {
  const auto timePoint = [](std::int64_t seconds, std::int64_t nanoseconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
  };
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &status) ==
      0) {
    // The kernel sets in stx_mask the fields it really filled in; the others must not be relied
    // on.
    if ((status.stx_mask & STATX_TYPE) == 0 || !S_ISREG(status.stx_mode)) return std::nullopt;
    // Not every file system records a birth time; the last modification stands in for it then.
    const statx_timestamp& made = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
    return timePoint(made.tv_sec, made.tv_nsec);
  }
  // A kernel or sandbox that refuses statx.
  struct stat fallback {};
  if (::lstat(path.c_str(), &fallback) != 0 || !S_ISREG(fallback.st_mode)) return std::nullopt;
  return timePoint(fallback.st_mtim.tv_sec, fallback.st_mtim.tv_nsec);
}

// Names come in the order the directory yields them, unsorted. An empty directory gives an empty
// list, one that cannot be opened gives nothing.
std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  DIR* directory = ::fdopendir(fd.get());
  if (directory == nullptr) return std::nullopt;
  fd.release();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe): a stream of our own
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

// The whole path acts as the entry name relative to the working directory; an absolute path
// ignores that descriptor.
std::optional<Error> removeItem(const std::string& path) {
  return removeTree(AT_FDCWD, path.c_str(), path);
}

std::optional<Error> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errorFromErrno(errno, "Could not remove", path);
  return std::nullopt;
}

std::optional<Error> copyItem(const std::string& source, const std::string& destination) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; reading a regular file ignores the flag.
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return errorFromErrno(errno, "Could not open", source);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return errorFromErrno(errno, "Could not read", source);
  // Checked on the open descriptor, so it holds for the very file that is read below.
  if (!S_ISREG(status.st_mode)) return errorFromErrno(EINVAL, "Not a regular file:", source);
  // O_EXCL refuses an existing destination, so the unlinks below remove only a file this call
  // created. The umask still narrows the copied mode: 0666 under umask 022 becomes 0644.
  FileDescriptor out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777));
  if (out.get() < 0) return errorFromErrno(errno, "Could not create", destination);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::unlink(destination.c_str());  // no half copy left behind
      return errorFromErrno(error, "Could not read", source);
    }
    if (got == 0) break;
    if (!writeAll(out.get(), buffer, static_cast<std::size_t>(got))) {
      const int error = errno;
      ::unlink(destination.c_str());
      return errorFromErrno(error, "Could not write", destination);
    }
  }
  return std::nullopt;
}

std::optional<Error> createDirectory(const std::string& path, bool withIntermediateDirectories,
                                     unsigned mode) {
  if (path.empty()) return errorFromErrno(ENOENT, "Could not create directory", path);
  // "a/b/" names "a/b", which takes the mode asked for, not a parent's.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (withIntermediateDirectories) {
    // Starts at 1 to pass over the root's slash. For "a/b/" `end` is 3, so only "a" is made here,
    // and the slash at 3 is left to the final mkdir.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos && slash < end;
         slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        return errorFromErrno(errno, "Could not create directory", parent);
      }
    }
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // An existing directory counts as success only when intermediates were asked for, and it keeps
    // the mode it has.
    if (!(withIntermediateDirectories && errno == EEXIST && itemKind(path) == ItemKind::Directory)) {
      return errorFromErrno(errno, "Could not create directory", path);
    }
  }
  return std::nullopt;
}

std::optional<Error> restrictDirectoryToOwner(const std::string& path) {
  // The mode is changed through a descriptor of the directory itself, so a link put at the path, or a
  // directory swapped in after a check, can never make us change something else.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Nothing there, a non-directory or a symbolic link leaves nothing to restrict, which counts
    // as success.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    return errorFromErrno(errno, "Could not open directory", path);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errorFromErrno(errno, "Could not read", path);
  if ((status.st_mode & 077) == 0) return std::nullopt;
  // Drops group and other access but keeps the owner's and the special bits: 02755 becomes 02700.
  if (::fchmod(fd.get(), status.st_mode & 07700) != 0)
    return errorFromErrno(errno, "Could not make private the directory", path);
  return std::nullopt;
}

// The temporary file lies beside the target, since rename cannot cross file systems; readers of
// `path` see either the old contents or the whole new ones. The result has mode 0600, whatever the
// replaced file had.
std::optional<Error> writeFileAtomically(const std::string& path, const std::string& contents) {
  std::string temporary = path + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return errorFromErrno(errno, "Could not create", temporary);
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (!writeAll(fd.get(), contents.data(), contents.size()) || ::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return errorFromErrno(error, "Could not write", temporary);
  }
  // Closing can still report a write error, so it comes first and its failure prevents the rename.
  // The release keeps the destructor from closing the number again.
  if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return errorFromErrno(error, "Could not replace", path);
  }
  return std::nullopt;
}

std::optional<Error> writeOwnFileAtomically(const std::string& path, const std::string& contents) {
  struct stat existing {};
  // lstat sees a symbolic link as itself, so a link is refused even when it points to a file of
  // ours. A missing path is fine.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode))
      return errorFromErrno(EEXIST, "Refusing to replace what is not a file at", path);
    if (existing.st_uid != ::geteuid()) {
      return errorFromErrno(EPERM, "Refusing to replace another user's file", path);
    }
  } else if (errno != ENOENT) {
    return errorFromErrno(errno, "Could not inspect", path);
  }
  // Someone could still put a link there after the check: the rename then replaces the link itself, and in
  // a sticky folder the kernel refuses to replace another user's entry.
  return writeFileAtomically(path, contents);
}

std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes) {
  std::variant<std::string, Error> read = readFileWithin(path, maxBytes);
  if (std::string* contents = std::get_if<std::string>(&read)) return std::move(*contents);
  return std::nullopt;
}

std::variant<std::string, Error> readFileWithin(const std::string& path, std::size_t maxBytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errorFromErrno(errno, "Could not open", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errorFromErrno(errno, "Could not inspect", path);
  if (!S_ISREG(status.st_mode))
    return Error{EINVAL, "Could not read \"" + escapeLineBreaks(path) + "\": not a file"};
  const auto tooLarge = [&] { return errorFromErrno(EFBIG, "Could not read", path); };
  // Spares reading a file already known to be too large; one of exactly `maxBytes` passes.
  if (static_cast<std::size_t>(status.st_size) > maxBytes) return tooLarge();
  std::string contents;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errorFromErrno(errno, "Could not read", path);
    if (got == 0) break;
    // Also the real bound for files that report size 0 yet have contents, as many under /proc do.
    if (contents.size() + static_cast<std::size_t>(got) > maxBytes) return tooLarge();  // grew while read
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

// False only when the link count is known to be zero, meaning the open file was unlinked; when
// nothing can be learned the answer is true.
bool hasName(int descriptor) {
  // statx asked for the link count alone costs half what a whole fstat does on ext4 after a write; fstat
  // stays for a kernel or sandbox that refuses statx.
  struct statx linkCount {};
  if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_NLINK, &linkCount) == 0)
    return (linkCount.stx_mask & STATX_NLINK) == 0 || linkCount.stx_nlink > 0;
  struct stat status {};
  return ::fstat(descriptor, &status) != 0 || status.st_nlink > 0;
}

// Joins with a single slash: "/a//" and "//b" give "/a/b", and base "/" stays the root, giving
// "/b". An empty base returns the component untouched, leading slashes included; an empty
// component leaves a trailing slash, as in "/a/".
std::string appendingPathComponent(const std::string& base, const std::string& component) {
  if (base.empty()) return component;
  std::size_t baseEnd = base.size();
  while (baseEnd > 1 && base[baseEnd - 1] == '/') --baseEnd;
  std::size_t componentStart = 0;
  while (componentStart < component.size() && component[componentStart] == '/') ++componentStart;
  std::string joined;
  joined.reserve(baseEnd + 1 + component.size() - componentStart);  // one allocation
  joined.append(base, 0, baseEnd);
  if (joined.back() != '/') joined += '/';
  joined.append(component, componentStart);
  return joined;
}

}  // namespace platform
