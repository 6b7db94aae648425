#pragma once
// Where a system program the benchmarks start lives, so a child is started by its full path and no PATH of
// the run decides which one it is.

#include <unistd.h>

#include <string>

namespace kavex::bench {

inline std::string systemProgram(const char* name) {
  for (const std::string folder : {"/usr/bin/", "/bin/"}) {
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  }
  return name;
}

}  // namespace kavex::bench
