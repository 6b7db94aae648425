/*
 * Cuts a byte stream into frames with a small state machine: feed() fills the 4-byte header, then
 * the body, and keeps its progress in members, so a frame may span many calls and one call may
 * complete many frames. A whole body goes through decode(). A refused body is reported as soon as
 * its header is whole, then only counted down. finish() reads the same counters once the stream is
 * over.
 */
#include "BrowserExtension/host/NativeMessagingFrameReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Platform/Format.h"
#include "Platform/Utf8.h"

std::vector<NativeMessagingFrameReader::Frame> NativeMessagingFrameReader::feed(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    if (!inBody_) {
      const std::size_t taken = std::min(bytes.size(), header_.size() - headerFill_);
      std::memcpy(header_.data() + headerFill_, bytes.data(), taken);
      headerFill_ += taken;
      bytes.remove_prefix(taken);
      // With 3 of the 4 length bytes here, headerFill_ stays 3 and the next call takes just 1.
      if (headerFill_ < header_.size()) break;
      std::uint32_t length = 0;
      std::memcpy(&length, header_.data(), sizeof length);
      headerFill_ = 0;
      length_ = length;
      remaining_ = length;
      inBody_ = true;
      skipping_ = length_ > limit_;
      if (skipping_) {
        frames.emplace_back(
            Refusal{platform::format("a frame of %lu bytes, over the limit of %lu bytes",
                                     static_cast<unsigned long>(length_), static_cast<unsigned long>(limit_))
                        .value_or("a frame over the limit")});
      } else {
        body_.clear();
        body_.reserve(length_);
      }
    }
    // This runs even when the header used up the input, so a length of 0 completes at once; its
    // empty body is then refused as not JSON.
    const std::size_t taken = std::min(bytes.size(), remaining_);
    if (!skipping_) body_.append(bytes.data(), taken);
    bytes.remove_prefix(taken);
    remaining_ -= taken;
    if (remaining_ == 0) {
      inBody_ = false;
      if (!skipping_) frames.push_back(decode());
      skipping_ = false;
      body_ = std::string();  // a large frame's memory goes with it
    }
  }
  return frames;
}

NativeMessagingFrameReader::Frame NativeMessagingFrameReader::decode() {
  if (!platform::isValidUtf8(body_)) return Refusal{"a frame that is not UTF-8"};
  nlohmann::json message = nlohmann::json::parse(body_, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return Refusal{"a frame that is not JSON"};
  return message;
}

std::optional<std::string> NativeMessagingFrameReader::finish() const {
  if (headerFill_ > 0) {
    return platform::format("the input ended inside a frame's length, after %lu of %lu bytes",
                            static_cast<unsigned long>(headerFill_),
                            static_cast<unsigned long>(header_.size()));
  }
  if (inBody_) {
    return platform::format("the input ended inside a frame, %lu of its %lu bytes missing",
                            static_cast<unsigned long>(remaining_), static_cast<unsigned long>(length_));
  }
  return std::nullopt;
}
