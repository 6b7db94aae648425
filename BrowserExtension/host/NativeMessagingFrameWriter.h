#pragma once
// Writes frames for the browser: the JSON's length in 4 bytes of the machine's byte order, then the JSON.
// A message over the browser's limit is never written, since one byte more closes the port.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "BrowserExtension/host/NativeMessagingLimits.h"

class NativeMessagingFrameWriter {
 public:
  // `descriptor` is not owned.
  explicit NativeMessagingFrameWriter(int descriptor, std::size_t limit = kHostToBrowserLimit)
      : descriptor_(descriptor), limit_(limit) {}

  // The frame of `message`. Throws std::length_error, naming both sizes, when its JSON is over the limit.
  std::string frame(const nlohmann::json& message) const;

  // Writes the whole frame; false when the descriptor takes it no more (the browser has gone). Throws as
  // frame() does, having written nothing.
  bool write(const nlohmann::json& message);

 private:
  int descriptor_;
  std::size_t limit_;
  bool broken_ = false;
};
