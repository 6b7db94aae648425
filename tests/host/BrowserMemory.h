#pragma once
// The browser's memory (NPN_MemAlloc / NPN_MemFree): malloc and free, with every block accounted for, so a
// test sees what was never given back and a free of memory that is not the browser's is caught, not done.

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace kavex::test {

class BrowserMemory {
 public:
  BrowserMemory() = default;
  ~BrowserMemory();  // frees what is still outstanding, after the test has looked
  BrowserMemory(const BrowserMemory&) = delete;
  BrowserMemory& operator=(const BrowserMemory&) = delete;

  void* allocate(std::uint32_t size);
  // Frees a block of ours; answers false, freeing nothing, for a pointer that is not one. Null is fine.
  bool free(void* block);

  std::size_t allocations() const { return allocations_; }
  std::size_t outstanding() const { return live_.size(); }

 private:
  std::unordered_set<void*> live_;
  std::size_t allocations_ = 0;
};

}  // namespace kavex::test
