#pragma once
// What the plug-in asked of the browser: a count per browser function, and the faults the browser noticed
// (misuse it survived, such as a release of an object it does not know or a call from a foreign thread).

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/BrowserFunction.h"

namespace kavex::test {

class CallLog {
 public:
  CallLog();  // the constructing thread is the page thread

  // Counts one call; a call from another thread than the page's is a fault, except where NPAPI allows it.
  void record(BrowserFunction function);
  void recordFault(std::string fault);

  std::size_t count(BrowserFunction function) const;
  std::vector<std::string> faults() const;

 private:
  std::thread::id pageThread_;
  std::array<std::atomic<std::size_t>, kBrowserFunctionCount> counts_{};
  mutable std::mutex faultsMutex_;
  std::vector<std::string> faults_;
};

}  // namespace kavex::test
