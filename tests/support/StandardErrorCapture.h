#pragma once
// Captures what the process writes to standard error (the system log) while it lives.

#include <string>

namespace kavex::test {

class StandardErrorCapture {
 public:
  StandardErrorCapture();
  ~StandardErrorCapture();
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string text() const;  // everything written so far

 private:
  int savedFd_;
  int captureFd_;
};

}  // namespace kavex::test
