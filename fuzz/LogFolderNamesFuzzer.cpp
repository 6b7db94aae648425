// The user's folders: a log folder holding entries of any names under and beside the log file prefix, of
// every kind (files, folders, links, FIFOs). The rotating writer, starting files of its own or appending to
// the newest, adopts only its own kind of file: it never deletes, follows or stalls on anything else, keeps
// at most its number of files, and writes every line but those it leaves out when its files fill within one
// second.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "Platform/FileSystem.h"
#include "fuzz/FuzzEnvironment.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::fuzz::fail;

// kPrefix must stay equal to the part of kNameFormat before "%@": the checks use it to tell which
// planted files the writer may delete.
constexpr const char* kNameFormat = "EventEntryApp_%@_.log";
constexpr const char* kPrefix = "EventEntryApp_";
constexpr const char* kVictimText = "not the writer's\n";

// Drawn from the input as a number from 0 to 3, so a new kind also needs a wider range there and a
// case in both switches.
enum class Kind { File, Folder, Link, Fifo };

struct Planted {
  std::string name;
  Kind kind;
};

// Three names in four get the prefix, before cleaning: "a/b" becomes "EventEntryApp_ab". With at
// most 120 bytes and the 14 of the prefix, a name stays below the usual limit of 255.
std::string consumeName(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(120);
  if (in.ConsumeIntegralInRange(0, 3) != 0) name.insert(0, kPrefix);
  return kavex::fuzz::plainFileName(std::move(name), "x");
}

// A file that can't be read gives an empty text, which fails the comparisons below, as none of
// them expects one.
std::string contentsOf(const std::string& path) {
  return platform::readFileBounded(path, std::size_t{1} << 20).value_or("");
}

// Counts what is on disk rather than what the writer lists, so files it has lost track of count
// too.
std::size_t prefixedRegularFiles(const std::string& folder) {
  std::size_t count = 0;
  for (const std::string& name : platform::contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
    if (name.starts_with(kPrefix) && platform::isRegularFile(folder + "/" + name)) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavex::fuzz::enterSafeEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::string outside = kavex::test::makeScratchDirectory("outside");
  static const std::string victim = outside + "/victim";
  const std::string folder = kavex::test::makeScratchDirectory("logs");
  platform::writeFileAtomically(victim, kVictimText);

  std::vector<Planted> planted;
  const int entries = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < entries; ++i) {
    Planted entry{consumeName(in), static_cast<Kind>(in.ConsumeIntegralInRange(0, 3))};
    const std::string path = folder + "/" + entry.name;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) continue;
    bool made = false;
    switch (entry.kind) {
      case Kind::File:
        made = !platform::writeFileAtomically(path, in.ConsumeRandomLengthString(64));
        break;
      case Kind::Folder:
        made =
            !platform::createDirectory(path, false) && !platform::writeFileAtomically(path + "/kept", "kept");
        break;
      case Kind::Link:
        made = ::symlink(victim.c_str(), path.c_str()) == 0;
        break;
      case Kind::Fifo:
        made = ::mkfifo(path.c_str(), 0600) == 0;
        break;
    }
    if (made) planted.push_back(std::move(entry));
  }

  const auto files = in.ConsumeIntegralInRange<std::int32_t>(1, 4);
  const auto sizeLimit = in.ConsumeIntegralInRange<std::int32_t>(64, 1024);
  const int lines = in.ConsumeIntegralInRange(0, 12);
  const KavexCyclicWriter::FileChoice choice = in.ConsumeBool()
                                                   ? KavexCyclicWriter::FileChoice::appendToMostRecent
                                                   : KavexCyclicWriter::FileChoice::newFilePerProcess;
  std::string last;
  {
    KavexCyclicWriter writer(folder, sizeLimit, files, kNameFormat, choice);
    if (writer.fileNames().size() > static_cast<std::size_t>(files))
      fail("more files adopted than the limit");
    for (int i = 0; i < lines; ++i) {
      last = "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(sizeLimit / 3), 'x');
      writer.logMessage(last, 3);
    }
    if (lines > 0) {
      if (writer.fileNames().empty()) fail("lines written, but no file listed");
      const std::string newest = contentsOf(folder + "/" + writer.fileNames().back());
      // Unless the files filled within the second and the writer left the last lines out.
      if (writer.linesLeftOut() == 0 && !newest.ends_with(last + "\n"))
        fail("the last line is not at the end of the newest file");
    }
    if (writer.fileNames().size() > static_cast<std::size_t>(files)) fail("more files listed than the limit");
  }
  if (prefixedRegularFiles(folder) > static_cast<std::size_t>(files))
    fail("the writer left more files than its limit");

  for (const Planted& entry : planted) {
    const std::string path = folder + "/" + entry.name;
    struct stat now {};
    const bool present = ::lstat(path.c_str(), &now) == 0;
    switch (entry.kind) {
      case Kind::File:
        break;  // a regular file under the prefix is the writer's to rotate away
      case Kind::Folder:
        if (!present || !S_ISDIR(now.st_mode) || contentsOf(path + "/kept") != "kept")
          fail("a folder in the log folder was removed or emptied");
        break;
      case Kind::Link:
        if (!present || !S_ISLNK(now.st_mode)) fail("a link in the log folder was removed");
        break;
      case Kind::Fifo:
        if (!present || !S_ISFIFO(now.st_mode)) fail("a FIFO in the log folder was removed");
        break;
    }
    if (entry.kind == Kind::File && !entry.name.starts_with(kPrefix) && !present)
      fail("a file beside the log files was removed");
  }
  if (contentsOf(victim) != kVictimText) fail("a line went through a link into another folder");
  return 0;
}
