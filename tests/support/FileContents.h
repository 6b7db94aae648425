#pragma once
// Reading and writing whole small files in tests.

#include <fstream>
#include <string>

#include "Platform/FileSystem.h"

namespace kavex::test {

// The whole file, or "<none>" when it cannot be read.
inline std::string readFile(const std::string& path) {
  return platform::readFileBounded(path, std::size_t{64} << 20).value_or("<none>");
}

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace kavex::test
