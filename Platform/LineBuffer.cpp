/*
 * Moves the line to a heap block of at least double the capacity, keeping one spare byte at each
 * end.
 */
#include "Platform/LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace platform {

void LineBuffer::grow(std::size_t more) {
  const std::size_t capacity = std::max(capacity_ * 2, size_ + more);
  auto heap = std::make_unique_for_overwrite<char[]>(capacity + 2);
  std::memcpy(heap.get() + 1, begin_, size_);
  heap_ = std::move(heap);
  begin_ = heap_.get() + 1;
  capacity_ = capacity;
}

}  // namespace platform
