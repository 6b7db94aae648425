#include "StandInParticipant.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <variant>

#include "Platform/DistributedNotificationCenter.h"
#include "Platform/RunLoop.h"

namespace {

constexpr const char* kLocalID = "PA";
constexpr const char* kPeerID = "EEC";
constexpr std::uint64_t kMostRepeats = 1000000;
// A long repeat keeps at most this many messages waiting for the bus, far below the bound of what may wait
// in the process.
constexpr std::uint64_t kRepeatBatch = 1000;

// Splits "word rest" at the first blank; `rest` is empty when there is none.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

}  // namespace

StandInParticipant::StandInParticipant()
    : controller_(PimDistributedNotificaionIPCController::initWithLocalID(kLocalID, kPeerID)) {
  if (controller_) controller_->setDelegate(this);
}

StandInParticipant::~StandInParticipant() {
  if (controller_) controller_->setDelegate(nullptr);
}

bool StandInParticipant::announce(const std::string& launchText) {
  if (!controller_) return false;
  platform::Error error;
  if (controller_->sendMessage(launchText, &error)) return true;
  (void)std::fprintf(stderr, "participant: could not announce itself: %s\n", error.description.c_str());
  return false;
}

void StandInParticipant::answer(const std::string& text) {
  platform::Error error;
  if (!controller_->sendMessage(text, &error))
    (void)std::fprintf(stderr, "participant: could not answer: %s\n", error.description.c_str());
}

void StandInParticipant::repeat(std::uint64_t next, std::uint64_t count, const std::string& payload) {
  // Sends while little waits for the bus; the rest follows from the run loop, where the connection gets its
  // turn to write (inside a delivery it does not), so a long repeat goes at the bus's pace.
  const auto& center = platform::DistributedNotificationCenter::defaultCenter();
  for (; next <= count && center.queuedOutput().messages < kRepeatBatch; ++next) {
    answer(std::to_string(next) + " " + payload);
  }
  if (next <= count) platform::RunLoop::post([this, next, count, payload] { repeat(next, count, payload); });
}

void StandInParticipant::didReceiveIPCMessage(PimIPCController&, const PimIPCMessage& message) {
  const std::uint64_t before = received_++;
  const std::string* text = message ? std::get_if<std::string>(&*message) : nullptr;
  if (text == nullptr) {
    (void)std::fprintf(stderr, "participant: received a message without text; not answered\n");
    return;
  }
  const auto [command, rest] = firstWord(*text);
  if (command == "quit") {
    quitRequested_ = true;
  } else if (command == "silent") {
  } else if (command == "print") {
    // As a program may print: to its standard output and error, whatever they are.
    (void)std::printf("%.*s\n", static_cast<int>(rest.size()), rest.data());
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(rest.size()), rest.data());
    answer("printed " + std::string(rest));
  } else if (command == "count") {
    answer("count " + std::to_string(before));
  } else if (command == "repeat") {
    const auto [countText, payload] = firstWord(rest);
    std::uint64_t count = 0;
    const auto parsed = std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (parsed.ec != std::errc() || parsed.ptr != countText.data() + countText.size() ||
        count > kMostRepeats) {
      answer(*text);  // not a command after all
      return;
    }
    repeat(1, count, std::string(payload));
  } else {
    answer(*text);
  }
}
