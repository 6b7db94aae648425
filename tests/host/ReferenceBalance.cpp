/*
 * Prints the counters on one line and then each fault on a line of its own, so a failed balance
 * check shows what did not match.
 */
#include "tests/host/ReferenceBalance.h"

namespace kavex::test {

std::ostream& operator<<(std::ostream& out, const ReferenceBalance& balance) {
  out << "objects created " << balance.objectsCreated << ", deallocated " << balance.objectsDeallocated
      << "; retains " << balance.retains << ", releases " << balance.releases << "; allocations "
      << balance.allocations << ", outstanding " << balance.outstandingAllocations;
  for (const std::string& fault : balance.faults) out << "\n  fault: " << fault;
  return out;
}

}  // namespace kavex::test
