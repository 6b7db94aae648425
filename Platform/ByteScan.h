#pragma once
// Whether a text holds a byte of some kind, looked at 16 bytes at a time: the bytes flagged in every block
// are gathered in one register and looked at once at the end, the last block overlapping the one before it.
// For the scans on every log line's path; internal to the platform layer.

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace platform {

// `flagged` answers a block with the high bit set in each byte of the kind looked for; `size` is at least 16.
template <class Flagged>
bool noBlockFlagged(const char* bytes, std::size_t size, Flagged flagged) {
  const auto block = [&](std::size_t at) {
    return flagged(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)));
  };
  __m128i any = block(size - 16);
  for (std::size_t at = 0; at + 16 < size; at += 16) any = _mm_or_si128(any, block(at));
  return _mm_movemask_epi8(any) == 0;
}

}  // namespace platform
#endif
