#pragma once
// Reads the browser's frames from a byte stream that arrives in pieces of any size: a frame's length is
// checked against the limit before any of its bytes are kept, and its text must be UTF-8 JSON. A refused
// frame is reported and skipped, so the frames after it are still read.

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "BrowserExtension/host/NativeMessagingLimits.h"

class NativeMessagingFrameReader {
 public:
  struct Refusal {
    std::string reason;
  };
  using Frame = std::variant<nlohmann::json, Refusal>;

  explicit NativeMessagingFrameReader(std::size_t limit = kBrowserToHostLimit) : limit_(limit) {}

  // Takes the next bytes of the stream; answers the frames they complete, in order.
  std::vector<Frame> feed(std::string_view bytes);

  // At the end of the stream: why it ended badly (inside a frame), or nothing when it ended between frames.
  std::optional<std::string> finish() const;

 private:
  Frame decode();

  std::size_t limit_;
  std::array<char, kFrameLengthBytes> header_{};
  std::size_t headerFill_ = 0;
  std::size_t length_ = 0;  // of the frame being read, once its header is whole
  bool inBody_ = false;
  bool skipping_ = false;      // the frame is refused; its bytes are passed over
  std::size_t remaining_ = 0;  // bytes of the body still to come
  std::string body_;
};
