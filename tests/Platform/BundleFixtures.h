#pragma once
// Bundles laid out in the temporary home for tests: an Info.plist in XML or binary form and, where a test
// runs it, a real executable in Contents/MacOS. Header only.

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/Platform/BinaryPropertyListBuilder.h"

namespace kavex::test {

using InfoEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string escapedForXml(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

inline std::string xmlPropertyList(const InfoEntries& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) {
    xml += "\t<key>" + escapedForXml(key) + "</key>\n\t<string>" + escapedForXml(value) + "</string>\n";
  }
  return xml + "</dict>\n</plist>\n";
}

inline void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Makes `bundlePath`/Contents with `infoBytes` as its Info.plist.
inline void writeBundle(const std::string& bundlePath, const std::string& infoBytes) {
  require(!platform::createDirectory(bundlePath + "/Contents/MacOS", true), "cannot create bundle folders");
  require(!platform::writeFileAtomically(bundlePath + "/Contents/Info.plist", infoBytes),
          "cannot write Info.plist");
}

inline void writeBundle(const std::string& bundlePath, const InfoEntries& entries) {
  writeBundle(bundlePath, xmlPropertyList(entries));
}

// Copies `program` (a real executable, e.g. /bin/sleep) to Contents/MacOS/`name`, mode 0755.
inline std::string installExecutable(const std::string& bundlePath, const std::string& name,
                                     const std::string& program) {
  std::string executable = bundlePath + "/Contents/MacOS/" + name;
  platform::removeItem(executable);
  require(!platform::copyItem(program, executable), "cannot copy the executable");
  require(::chmod(executable.c_str(), 0755) == 0, "cannot chmod the executable");
  return executable;
}

}  // namespace kavex::test
