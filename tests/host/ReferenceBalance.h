#pragma once
// What the browser counted of references and memory, and the faults it noticed: balanced when every
// reference taken (a creation's one, every retain, every window object handed out) was given back, every
// object created was deallocated, no browser memory is outstanding and nothing was misused.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace kavex::test {

struct ReferenceBalance {
  std::size_t objectsCreated = 0;
  std::size_t objectsDeallocated = 0;
  std::size_t retains = 0;
  std::size_t releases = 0;
  std::size_t allocations = 0;
  std::size_t outstandingAllocations = 0;
  std::vector<std::string> faults;

  bool balanced() const {
    return objectsCreated + retains == releases && objectsCreated == objectsDeallocated &&
           outstandingAllocations == 0 && faults.empty();
  }
};

std::ostream& operator<<(std::ostream& out, const ReferenceBalance& balance);

}  // namespace kavex::test
