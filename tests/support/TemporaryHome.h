#pragma once
// A throw-away HOME with the XDG folders (a private runtime folder among them) and TMPDIR inside it, for
// the life of one test process.

#include <string>

namespace kavex::test {

class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  static const std::string& path();  // the current process's home

 private:
  std::string root_;
};

// A fresh, empty directory inside the temporary home.
std::string makeScratchDirectory(const std::string& name);

}  // namespace kavex::test
