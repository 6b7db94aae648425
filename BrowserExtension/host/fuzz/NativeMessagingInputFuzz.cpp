// Feeds the input in pieces whose sizes the input's first byte chooses, so header and body splits are
// explored too; each whole frame is decoded as the host decodes it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  // A small limit, so the refusal of a frame over it is reached with small inputs.
  NativeMessagingFrameReader reader(4096);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!input.empty()) {
    const std::string_view next = input.substr(0, piece);
    input.remove_prefix(next.size());
    for (const NativeMessagingFrameReader::Frame& frame : reader.feed(next)) {
      if (const auto* json = std::get_if<nlohmann::json>(&frame)) (void)decodeNativeMessagingRequest(*json);
    }
  }
  (void)reader.finish();
  return 0;
}
