// The log chain: any message text and function name through the facade, the shared logger, the product's
// formatter and the rotating writer into small files of a temporary folder. Every line the chain accepts
// reaches the newest file whole, as one line at its end: time stamp, level, function, message; or, where
// the files filled within one second, is left out, and the next line written comes after one that counts
// those.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "KavexPalistoLogger/KavexLogFormatter.h"
#include "Platform/FileSystem.h"
#include "Platform/Utf8.h"
#include "Qel/QelLogLevelFilter.h"
#include "Qel/QelLogger.h"
#include "fuzz/FuzzEnvironment.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::fuzz::fail;

struct Chain {
  Chain() {
    kavex::fuzz::enterSafeEnvironment();
    folder = kavex::test::makeScratchDirectory("logs");
    writer = std::make_shared<KavexCyclicWriter>(folder, 16 * 1024, 3, "EventEntryApp_%@_.log");
    logger = QelLogger::loggerWithWriter(writer, std::make_shared<KavexLogFormatter>(),
                                         std::make_shared<QelLogLevelFilter>());
    KavexOrvEEPluginLogger::initWithUsageType(true);
  }
  std::string folder;
  std::shared_ptr<KavexCyclicWriter> writer;
  std::shared_ptr<QelLogger> logger;
};

Chain& chain() {
  static Chain made;
  return made;
}

struct Position {
  std::string name;
  std::size_t size = 0;
  std::int64_t leftOut = 0;  // lines the writer left out and has not told yet
};

std::string newestPath(const Chain& c) {
  return c.writer->fileNames().empty() ? std::string() : c.folder + "/" + c.writer->fileNames().back();
}

std::string contentsOf(const std::string& path) {
  return path.empty() ? std::string() : platform::readFileBounded(path, std::size_t{64} << 20).value_or("");
}

Position position(const Chain& c) {
  const std::string path = newestPath(c);
  return {path, contentsOf(path).size(), c.writer->linesLeftOut()};
}

// What the line holds after its time stamp and level tag.
void checkLine(const Chain& c, const Position& before, const std::string& tail) {
  const std::string path = newestPath(c);
  const std::string contents = contentsOf(path);
  std::string added =
      path == before.name ? contents.substr(std::min(before.size, contents.size())) : contents;
  if (c.writer->linesLeftOut() > before.leftOut) {
    if (!added.empty()) fail("a line left out, and yet something written");
    return;
  }
  if (before.leftOut > 0) {
    // The lines left out before are told first, in the line before this one (the next file's first, or the
    // same file's where this shorter line still fits).
    const std::size_t end = added.find('\n');
    if (end == std::string::npos || added.substr(0, end).find(std::to_string(before.leftOut) +
                                                              " lines were left out") == std::string::npos)
      fail("the lines left out are not told at the start of the next file");
    added.erase(0, end + 1);
  }
  if (!added.ends_with(tail)) fail("the newest file does not end with the line");
  // "yyyy-MM-dd HH:mm:ss.SSS " and a level tag of at most six characters come first, nothing else.
  const std::size_t head = added.size() - tail.size();
  if (head < 24 || head > 31 || added[4] != '-' || added[23] != ' ') fail("the line is damaged or joined");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  chain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Chain& c = chain();
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    const int route = in.ConsumeIntegralInRange(0, 5);
    const Position before = position(c);
    if (route <= 2) {
      // The facade: the text is never a format.
      std::optional<std::string> text;
      if (in.ConsumeIntegralInRange(0, 15) != 0) text = in.ConsumeRandomLengthString(8192);
      const char* function = route == 0   ? "+[KavexOrvEEPluginLogger printLogTrace:]"
                             : route == 1 ? "+[KavexOrvEEPluginLogger printLogInfo:]"
                                          : "+[KavexOrvEEPluginLogger printLogError:]";
      if (route == 0) KavexOrvEEPluginLogger::printLogTrace(text);
      if (route == 1) KavexOrvEEPluginLogger::printLogInfo(text);
      if (route == 2) KavexOrvEEPluginLogger::printLogError(text);
      checkLine(c, before, std::string(" ") + function + " " + text.value_or("(null)") + "\n");
    } else if (route <= 4) {
      // The shared logger with any function name (UTF-8 up to its first NUL, else none) and message.
      const std::string function = in.ConsumeRandomLengthString(256);
      const bool named = in.ConsumeIntegralInRange(0, 7) != 0;
      const std::string message = in.ConsumeRandomLengthString(8192);
      if (route == 3) {
        c.logger->logFuncInfo(named ? function.c_str() : nullptr, "%@", message);
      } else {
        c.logger->logFuncAssert(named ? function.c_str() : nullptr, "%@", message);
      }
      const std::string shown = function.c_str();
      const std::string name = named && platform::isValidUtf8(shown) ? shown : "(no func)";
      checkLine(c, before, " " + name + " " + message + "\n");
    } else {
      // A format known only at run time, with typed arguments: a mismatch gives "(null)" in the line.
      const std::string format = in.ConsumeRandomLengthString(256);
      const std::string text = in.ConsumeRandomLengthString(64);
      const std::array<platform::FormatArgument, 4> arguments{
          platform::FormatArgument(text), platform::FormatArgument(in.ConsumeIntegral<std::int32_t>()),
          platform::FormatArgument(in.ConsumeFloatingPoint<double>()),
          platform::FormatArgument(in.ConsumeIntegral<std::uint64_t>())};
      c.logger->logFunc("fuzz", format, arguments, 3);
      const std::string message = platform::formatWithArguments(format, arguments).value_or("(null)");
      checkLine(c, before, " fuzz " + message + "\n");
    }
  }
  return 0;
}
