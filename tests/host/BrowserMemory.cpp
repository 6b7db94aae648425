#include "tests/host/BrowserMemory.h"

#include <cstdlib>

namespace kavex::test {

BrowserMemory::~BrowserMemory() {
  for (void* block : live_) std::free(block);
}

void* BrowserMemory::allocate(std::uint32_t size) {
  // A zero-byte request still gives a block of its own, so every answer can be freed.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  live_.insert(block);
  ++allocations_;
  return block;
}

bool BrowserMemory::free(void* block) {
  if (block == nullptr) return true;
  if (live_.erase(block) == 0) return false;
  std::free(block);
  return true;
}

}  // namespace kavex::test
