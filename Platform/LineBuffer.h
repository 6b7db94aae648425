#pragma once
// The text of one log line, built where it is used (on the stack) and written from there: a byte is kept free
// before it and after it, so a writer adds its line feeds in place and hands the whole line to one write. A
// line longer than the room on the stack moves to the heap once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char* data() { return begin_; }
  const char* data() const { return begin_; }
  char& operator[](std::size_t index) { return begin_[index]; }
  std::string_view view() const { return {begin_, size_}; }

  void append(const char* bytes, std::size_t count) {
    if (count > capacity_ - size_) grow(count);
    __builtin_memcpy(begin_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(std::size_t count, char c) {
    if (count > capacity_ - size_) grow(count);
    __builtin_memset(begin_ + size_, c, count);
    size_ += count;
  }
  void push_back(char c) {
    if (size_ == capacity_) grow(1);
    begin_[size_++] = c;
  }
  // Room for `count` more bytes, to be written at data() + size() and then taken in with resize().
  char* reserveTail(std::size_t count) {
    if (count > capacity_ - size_) grow(count);
    return begin_ + size_;
  }
  // Bytes beyond the present size are left as they are in memory.
  void resize(std::size_t size) {
    if (size > capacity_) grow(size - size_);
    size_ = size;
  }

  // Copies `count` bytes from `from` to `to` (which must not overlap) and answers whether all of them are
  // ASCII: a log line's text is copied anyway, and the copy finds that out for nothing, which spares the
  // writer a second pass over the line for its length in UTF-16 code units.
  static bool copyTellingAscii(char* to, const char* from, std::size_t count) {
#if defined(__SSE2__)
    if (count >= 16) {
      __m128i highBits = _mm_setzero_si128();
      for (std::size_t i = 0; i + 16 < count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
        highBits = _mm_or_si128(highBits, bytes);
      }
      // The last sixteen, overlapping those already copied.
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + count - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + count - 16), last);
      return _mm_movemask_epi8(_mm_or_si128(highBits, last)) == 0;
    }
#endif
    std::uint8_t highBits = 0;
    for (std::size_t i = 0; i < count; ++i) {
      to[i] = from[i];
      highBits |= static_cast<std::uint8_t>(from[i]);
    }
    return highBits < 0x80;
  }
  // Says that the text as it stands is ASCII through and through, so that its length in UTF-16 code units
  // is its size; any change of its size takes that back.
  void markAscii() {
    asciiSize_ = size_;
  }
  bool knownAscii() const {
    return asciiSize_ == size_;
  }

  // The text with a line feed after it, and one before it when `leadingLineFeed`, in place.
  std::string_view withLineFeeds(bool leadingLineFeed) {
    begin_[size_] = '\n';
    if (!leadingLineFeed) return {begin_, size_ + 1};
    begin_[-1] = '\n';
    return {begin_ - 1, size_ + 2};
  }

 private:
  static constexpr std::size_t kInlineBytes = 2048;

  void grow(std::size_t more);

  // Left uninitialised: only the bytes of the line are ever touched.
  char inline_[kInlineBytes];
  std::unique_ptr<char[]> heap_;
  char* begin_ = inline_ + 1;  // one byte of room in front
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineBytes - 2;  // one byte of room behind
  std::size_t asciiSize_ = 0;                // the size at which the text was last said to be ASCII
};

}  // namespace platform
