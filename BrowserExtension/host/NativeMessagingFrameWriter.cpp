/*
 * Turns a message into one length-prefixed frame and writes it until the last byte is out. The
 * frame is built before anything is written, so an oversize message throws with the stream still
 * intact, and a failed write sets broken_, which stops every later write.
 */
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Platform/Format.h"

std::string NativeMessagingFrameWriter::frame(const nlohmann::json& message) const {
  // Texts from the bus are UTF-8 already; a stray invalid byte becomes U+FFFD rather than an exception.
  const std::string json = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (json.size() > limit_) {
    throw std::length_error(
        platform::format("the message is %lu bytes of JSON, over the browser's limit of %lu",
                         static_cast<unsigned long>(json.size()), static_cast<unsigned long>(limit_))
            .value_or("the message is over the browser's limit"));
  }
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string bytes(kFrameLengthBytes, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  bytes += json;
  return bytes;
}

bool NativeMessagingFrameWriter::write(const nlohmann::json& message) {
  const std::string bytes = frame(message);
  if (broken_) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
    if (result < 0 && errno == EINTR) continue;
    // Part of the frame may already be out, so another frame after it would be read as the rest of
    // this one.
    if (result <= 0) {
      broken_ = true;
      return false;
    }
    written += static_cast<std::size_t>(result);
  }
  return true;
}
