// A bare echo host, the floor of the round-trip figures: it answers the extension's start and send calls
// with the call's text as a message, straight away, and says once that a participant runs. No bus, no
// log, no main loop: only the framing that the real host uses.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserExtension/host/NativeMessagingRequest.h"

int main() {
  (void)signal(SIGPIPE, SIG_IGN);
  NativeMessagingFrameWriter writer(STDOUT_FILENO);
  if (!writer.write({{"type", "state"}, {"running", 1}, {"version", "echo"}})) return 1;
  NativeMessagingFrameReader reader;
  std::vector<char> buffer(std::size_t{64} << 10);
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    for (const auto& frame : reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
      const auto* json = std::get_if<nlohmann::json>(&frame);
      if (json == nullptr) continue;
      const NativeMessagingRequest request = decodeNativeMessagingRequest(*json);
      const auto* call = std::get_if<NativeMessagingCall>(&request);
      if (call == nullptr || !call->text ||
          (call->method != "sendMessageToParticipant" && call->method != "startParticipant"))
        continue;
      if (!writer.write({{"type", "message"}, {"text", *call->text}})) return 0;
    }
  }
}
