#pragma once
// A descriptor watched on the main thread's run loop (the GLib default main context): `onReadable` runs on
// that thread whenever the descriptor has input, has hung up or has failed, until the source is destroyed.
// The descriptor is not owned, and the callback must not destroy its own source. For programs that read a
// pipe beside the notification center (the native-messaging host reads standard input this way).

#include <functional>
#include <memory>

namespace platform {

class InputSource {
 public:
  InputSource(int descriptor, std::function<void()> onReadable);
  ~InputSource();  // the callback never runs after this
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
