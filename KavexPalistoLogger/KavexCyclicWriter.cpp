#include "KavexPalistoLogger/KavexCyclicWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <tuple>

#include "KavexPalistoLogger/KavexLogFormatter.h"
#include "Platform/FileSystem.h"
#include "Platform/LogText.h"
#include "Platform/SystemLog.h"
#include "Platform/Utf8.h"

namespace {

constexpr mode_t kLogFileMode = 0664;

constexpr std::string_view kLockBanner =
    "\n\n\n\n******************** Error - Unable to obtain exclusive access to logger ********************\n";

// Processes appending to one file (hosts sharing the newest, or two processes whose new files got the same
// name within one second) each read its real length after every sixteenth of the limit of their own lines,
// so the file passes the limit by at most that much for each other process appending at the time.
constexpr std::int32_t kLengthChecksPerFile = 16;

std::int32_t clampedLength(std::size_t units) {
  return static_cast<std::int32_t>(std::min<std::size_t>(units, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

class KavexCyclicWriter::Reporting {
 public:
  explicit Reporting(KavexCyclicWriter& writer) : writer_(writer), outer_(writer.report_ != nullptr) {
    if (!outer_) writer_.report_ = &lines_;
  }
  ~Reporting() {
    if (!outer_) writer_.report_ = nullptr;
  }
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;

 private:
  KavexCyclicWriter& writer_;
  bool outer_;  // an outer one reports these lines too
  platform::SystemLog::Lines lines_;
};

KavexCyclicWriter::KavexCyclicWriter(std::string path, std::int32_t sizeOfLogs, std::int32_t numOfLogs,
                                     std::string nameFormat, FileChoice fileChoice)
    : logNum(numOfLogs),
      logSize(sizeOfLogs),
      logNameFormat_(std::move(nameFormat)),
      logPath_(std::move(path)),
      fileChoice_(fileChoice),
      folderWatch_(logPath_, std::string(namePrefix())) {
  if (std::optional<std::vector<FolderEntry>> entries = folderEntries()) {
    for (FolderEntry& entry : *entries) _fileNames.push_back(std::move(entry.name));
  }
  sortFilesByCreationDate();
  while (static_cast<std::int64_t>(_fileNames.size()) > logNum) removeFirstFile();
}

KavexCyclicWriter::~KavexCyclicWriter() {
  delegate_ = nullptr;
  _fileNames.clear();
  if (fileHandle_) fileHandle_->closeFile();
  fileHandle_.reset();
}

void KavexCyclicWriter::logMessage(std::string_view message, QelLogLevel level) {
  platform::LineBuffer line;
  line.append(message);
  logLine(line, level);
}

[[gnu::hot]] void KavexCyclicWriter::logLine(platform::LineBuffer& line, QelLogLevel level) {
  const std::string_view message = line.view();
  std::unique_lock lock(lockLogger_, std::try_to_lock);  // the free lock costs no clock reading
  if (!lock.owns_lock()) lock.try_lock_for(kLockTimeout);
  if (!lock.owns_lock()) {
    platform::SystemLog::print("%@* logMessage:\"%@\"\tlevel:%d *\n\n", kLockBanner, message, level);
    return;
  }
  const std::int32_t length =
      clampedLength(line.knownAscii() ? message.size() : platform::utf16Length(message));
  if (length > logSize) {
    platform::SystemLog::print("Filesize appears to be to small for a single message, increase it (%d > %d).",
                               length, logSize);
    logSize = length;
    platform::SystemLog::print("New size is %d.", length);
  }
  // A file deleted or moved away by someone else (or with the folder it was in) takes lines that nobody
  // looks for.
  if (fileHandle_ && fileLostItsName()) {
    platform::SystemLog::write("The log file was deleted or moved away");
    fileHandle_.reset();  // closed as soon as no other thread is writing a line through it
  }
  if (!fileHandle_) nextFile(length);
  if (fileHandle_ && static_cast<std::int64_t>(currentSize) + length > lengthCheckAt_) countOthersLines();
  if (static_cast<std::int64_t>(currentSize) + length > logSize) {
    // Full within the second its name bears: a new file would be this very one again.
    if (fileHandle_ && inTheOpenFilesSecond()) {
      leaveOut();
      return;
    }
    const Reporting reporting(*this);
    report("Start a new file, this one is already full (%d + %d > %d)", length, currentSize, logSize);
    nextFile(length);
    // This second's file, made and filled by another process.
    if (fileHandle_ && static_cast<std::int64_t>(currentSize) + length > logSize) {
      leaveOut();
      return;
    }
  }
  if (leftOut_ > 0 && fileHandle_) tellLinesLeftOut();
  currentSize = clampedLength(static_cast<std::size_t>(currentSize) + static_cast<std::size_t>(length));
  expectedLength_ += static_cast<std::int64_t>(message.size()) + 1;
  if (!fileHandle_) return;
  // The line has its place in this file now (it is counted there), so threads waiting for the lock need not
  // wait through its write as well: this one holds the file open while it writes, also if another thread
  // starts a new file meanwhile, and the line goes whole into the file it was counted in.
  if (lockLogger_.othersWaiting()) {
    const std::shared_ptr<QelFileHandleLogWriter> file = fileHandle_;
    lock.unlock();
    file->logLineBesideOthers(line);
    return;
  }
  writeUnderLock(line);
}

void KavexCyclicWriter::writeUnderLock(platform::LineBuffer& line) {
  // Only while no other thread of ours writes into the same file may a line that a full disk cut short be
  // cut off again: otherwise the file may end in another line.
  if (fileHandle_.use_count() == 1) [[likely]] {
    fileHandle_->logLine(line, QelLogLevelInfo);
  } else {
    fileHandle_->logLineBesideOthers(line);
  }
}

bool KavexCyclicWriter::inTheOpenFilesSecond() const {
  return getFormattedLogFilename() == openName_;
}

void KavexCyclicWriter::leaveOut() {
  if (leftOut_ == 0) {
    platform::SystemLog::write(
        "The log file is full and the next one can start only in the next second: lines are left out until "
        "then");
  }
  ++leftOut_;
}

void KavexCyclicWriter::tellLinesLeftOut() {
  platform::LineBuffer note;
  const std::array<platform::FormatArgument, 1> count{platform::FormatArgument(leftOut_)};
  KavexLogFormatter().appendLine(note, std::string_view("-[KavexCyclicWriter logMessage:level:]"),
                                 "%ld lines were left out before this one: the log file before was full, and "
                                 "its successor could start only in the next second (file names are stamped "
                                 "to the second)",
                                 count, QelLogLevelError);
  leftOut_ = 0;
  writeUnderLock(note);
  // Not counted, so that a small limit still takes the line it came with: a file passes its limit by this
  // one line at most.
  expectedLength_ += static_cast<std::int64_t>(note.size()) + 1;
}

bool KavexCyclicWriter::fileLostItsName() const {
  const platform::FolderWatch::Followed followed = folderWatch_.followed();
  if (followed == platform::FolderWatch::Followed::named) [[likely]]
    return false;
  // Without a watch, one link-count query, the cheapest check that sees a deletion.
  return followed == platform::FolderWatch::Followed::gone ||
         !platform::hasName(fileHandle_->fileDescriptor());
}

void KavexCyclicWriter::submitToPath(const std::string& path) {
  std::optional<platform::Error> lastError;
  {
    std::unique_lock lock(lockLogger_, kLockTimeout);
    if (!lock.owns_lock()) {
      platform::SystemLog::print("%@* submitToPath:\"%@\" *\n\n", kLockBanner,
                                 platform::escapeLineBreaks(path));
      return;
    }
    for (const std::string& name : _fileNames) {
      const std::string source = platform::appendingPathComponent(logPath_, name);
      const std::string destination = platform::appendingPathComponent(path, name);
      if (auto error = platform::copyItem(source, destination)) {
        platform::SystemLog::print("Error copying file %@ to %@. err : %@",
                                   platform::escapeLineBreaks(source),
                                   platform::escapeLineBreaks(destination), error->description);
        lastError = std::move(error);
      }
    }
  }
  if (delegate_ != nullptr) delegate_->didSubmitDataToPath(path, lastError);
}

void KavexCyclicWriter::appendToMostRecentLogFile() {
  if (_fileNames.empty()) return;
  report("Append to most recent log file");
  openToAppend(_fileNames.back());
}

void KavexCyclicWriter::openToAppend(const std::string& name) {
  fileHandle_ = QelFileHandleLogWriter::regularFileForLoggingAtPath(
      platform::appendingPathComponent(logPath_, name), kLogFileMode);
  openName_ = name;
  if (fileHandle_) folderWatch_.follow(name, fileHandle_->fileDescriptor());
  countFrom((fileHandle_ ? fileHandle_->seekToEndOfFile() : std::nullopt).value_or(0));
}

void KavexCyclicWriter::nextFile(std::int32_t lineLength) {
  if (fileChoice_ == FileChoice::appendToMostRecent && carryOnInMostRecentFile(lineLength)) return;
  startNewLogFile();
}

// The file to carry on in is the one made last, which after the clock went back is not the one whose name
// sorts last; it moves to the end of the list, as the file being written.
bool KavexCyclicWriter::carryOnInMostRecentFile(std::int32_t lineLength) {
  const std::optional<std::vector<FolderEntry>> present = folderEntries();
  if (!present) return false;
  refreshFileNames(*present);
  if (_fileNames.empty()) return false;
  // On a tie, the later listed.
  auto newest = _fileNames.begin();
  for (auto name = _fileNames.begin(); name != _fileNames.end(); ++name) {
    if (entryNamed(*present, *name)->madeAt >= entryNamed(*present, *newest)->madeAt) newest = name;
  }
  std::rotate(newest, std::next(newest), _fileNames.end());
  appendToMostRecentLogFile();
  if (!fileHandle_) return false;
  if (static_cast<std::int64_t>(currentSize) + lineLength <= logSize) return true;
  // Full, but started within this second: a new file would reopen it under the same name, so it stays
  // open, full, and the line is left out.
  return inTheOpenFilesSecond();
}

void KavexCyclicWriter::setCount(std::int64_t units) {
  currentSize =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(units, 0, std::numeric_limits<std::int32_t>::max()));
  lengthCheckAt_ = currentSize + std::max(1, logSize / kLengthChecksPerFile);
}

void KavexCyclicWriter::countFrom(std::int64_t size) {
  setCount(size);
  expectedLength_ = size;
}

void KavexCyclicWriter::countOthersLines() {
  const std::optional<std::int64_t> length = fileHandle_->seekToEndOfFile();
  std::int64_t counted = currentSize;
  if (length && *length > expectedLength_) counted += *length - expectedLength_;
  if (length) expectedLength_ = *length;
  setCount(counted);
}

void KavexCyclicWriter::startNewLogFile() {
  const Reporting reporting(*this);
  report("Start a new log file");
  fileHandle_.reset();  // closed as soon as no other thread is writing a line through it
  // What the folder holds is known from the watch: the list needs no new look unless the watch heard of
  // others' changes.
  if (listOutOfDate_ || !folderWatch_.unchangedSince(listedAt_)) refreshFileNames();
  std::string name = getFormattedLogFilename();
  const platform::FolderWatch::OwnChanges ownChanges(folderWatch_);
  bool made = false;
  fileHandle_ = QelFileHandleLogWriter::newRegularFileForLoggingAtPath(
      platform::appendingPathComponent(logPath_, name), kLogFileMode, made);
  openName_ = name;
  // A name that was there already (this second's file, made by another process or by this writer) is
  // counted from its length, so that it never grows past the limit.
  countFrom(made || !fileHandle_ ? 0 : fileHandle_->seekToEndOfFile().value_or(0));
  // A name that could not be opened takes no place in the list: the list names real files only, and a
  // folder we cannot write to must not cost us the old files one by one.
  if (!fileHandle_) return;
  folderWatch_.follow(name, fileHandle_->fileDescriptor(), made);
  // Others' changes told meanwhile, or the path now leading to another folder: the list is made again, with
  // the new file joining it at its end.
  if (!folderWatch_.unchangedSince(listedAt_)) refreshFileNames(name);
  // A name listed already is this very file, started again within its second: it moves to the end, as the
  // file being written, and takes no second place in the list, which would cost a real file when its turn
  // to be deleted came.
  const auto listed = std::find(_fileNames.begin(), _fileNames.end(), name);
  if (listed != _fileNames.end()) {
    std::rotate(listed, std::next(listed), _fileNames.end());
    return;
  }
  // More than one too many when another writer's files came in.
  while (!_fileNames.empty() && static_cast<std::int64_t>(_fileNames.size()) >= logNum) {
    report("New file will be #%d, need to remove the oldest one", logNum + 1);
    removeFirstFile();
  }
  _fileNames.push_back(std::move(name));
}

void KavexCyclicWriter::removeFirstFile() {
  if (_fileNames.empty()) return;
  const std::string path = platform::appendingPathComponent(logPath_, _fileNames.front());
  std::string escaped;
  const std::string_view shown = platform::escapedView(path, escaped);
  report("Removing filename %@", shown);
  if (auto error = platform::removeFile(path)) {
    report("Could not remove file %@. err : %@", shown, error->description);
    listOutOfDate_ = true;  // the file stays in the folder, and comes back into the list with the next look
  } else {
    folderWatch_.forget(_fileNames.front());
  }
  _fileNames.erase(_fileNames.begin());
}

const KavexCyclicWriter::FolderEntry* KavexCyclicWriter::entryNamed(const std::vector<FolderEntry>& entries,
                                                                    const std::string& name) {
  const auto entry =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const FolderEntry& a, const std::string& key) { return a.name < key; });
  return entry != entries.end() && entry->name == name ? &*entry : nullptr;
}

void KavexCyclicWriter::refreshFileNames(const std::string& opening) {
  const std::uint64_t mark = folderWatch_.othersChanges();
  // An unreadable folder tells nothing: the list stays.
  std::optional<std::vector<FolderEntry>> present = folderEntries();
  if (!present) return;
  // The file being opened joins the list at its end (a second time, when it was listed already).
  if (!opening.empty() && std::find(_fileNames.begin(), _fileNames.end(), opening) == _fileNames.end())
    std::erase_if(*present, [&](const FolderEntry& entry) { return entry.name == opening; });
  refreshFileNames(*present);
  listedAt_ = mark;
  listOutOfDate_ = false;
}

void KavexCyclicWriter::refreshFileNames(const std::vector<FolderEntry>& present) {
  // A name listed twice (a new file in the same second) stays twice while its file is there.
  std::erase_if(_fileNames, [&](const std::string& name) { return entryNamed(present, name) == nullptr; });
  // The listed names in order, to find which present entries are not listed in one pass over both.
  std::vector<std::string_view> listed(_fileNames.begin(), _fileNames.end());
  std::sort(listed.begin(), listed.end());
  std::vector<const FolderEntry*> joining;
  auto next = listed.begin();
  for (const FolderEntry& entry : present) {
    while (next != listed.end() && *next < entry.name) ++next;
    if (next == listed.end() || *next != entry.name) joining.push_back(&entry);
  }
  std::sort(joining.begin(), joining.end(), [](const FolderEntry* a, const FolderEntry* b) {
    return std::tie(a->madeAt, a->name) < std::tie(b->madeAt, b->name);
  });
  // Each after the last listed file made no later than it: another writer's files are mostly its newest.
  for (const FolderEntry* entry : joining) {
    auto place = _fileNames.end();
    while (place != _fileNames.begin() && entryNamed(present, *std::prev(place))->madeAt > entry->madeAt)
      --place;
    _fileNames.insert(place, entry->name);
  }
}

void KavexCyclicWriter::sortFilesByCreationDate() {
  std::sort(_fileNames.begin(), _fileNames.end());
}

std::string_view KavexCyclicWriter::namePrefix() const {
  const std::string_view format = logNameFormat_;
  return format.substr(0, std::min(format.find_first_of("%."), format.size()));
}

bool KavexCyclicWriter::matchFilenameToFormat(std::string_view fileName) const {
  return fileName.starts_with(namePrefix());
}

std::string KavexCyclicWriter::getFormattedLogFilename() const {
  const platform::Clock::time_point now = platform::now();
  // The format's one "%@" filled in place, as the format language would, when it holds no other directive.
  const std::size_t placeholder = logNameFormat_.find('%');
  if (placeholder != std::string::npos && logNameFormat_.compare(placeholder, 2, "%@") == 0 &&
      logNameFormat_.find('%', placeholder + 2) == std::string::npos) {
    std::string name;
    name.reserve(logNameFormat_.size() + 32);
    name.append(logNameFormat_, 0, placeholder);
    platform::appendLocalFileTimestamp(name, now);
    name.append(logNameFormat_, placeholder + 2);
    return name;
  }
  return platform::format(platform::runtimeFormat(logNameFormat_), formatedDateAndTimeFromNSDate(now))
      .value_or(logNameFormat_);
}

std::string KavexCyclicWriter::formatedDateAndTimeFromNSDate(platform::Clock::time_point date) {
  return platform::formatLocalFileTimestamp(date);
}
