#include "Platform/RunLoop.h"

#include <glib.h>

#include <algorithm>

namespace platform {
namespace {

constexpr std::chrono::milliseconds kLongestWait{20};

gboolean markExpired(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// A deadline on the default main context, so a blocking iteration wakes up in time.
class DeadlineSource {
 public:
  explicit DeadlineSource(std::chrono::milliseconds timeout)
      : source_(g_timeout_source_new(
            static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, G_MAXUINT)))) {
    g_source_set_callback(source_, markExpired, &expired_, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~DeadlineSource() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  DeadlineSource(const DeadlineSource&) = delete;
  DeadlineSource& operator=(const DeadlineSource&) = delete;

  bool expired() const { return expired_; }

 private:
  GSource* source_;
  bool expired_ = false;
};

}  // namespace

void RunLoop::runFor(std::chrono::milliseconds duration) {
  const DeadlineSource deadline(duration);
  while (!deadline.expired()) g_main_context_iteration(nullptr, TRUE);
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  if (predicate()) return true;
  const DeadlineSource deadline(timeout);
  while (!deadline.expired()) {
    // A predicate may change outside the loop (a file, a child process): look again at least this often.
    const DeadlineSource tick(kLongestWait);
    while (!tick.expired() && !deadline.expired()) {
      g_main_context_iteration(nullptr, TRUE);
      if (predicate()) return true;
    }
  }
  return predicate();
}

void RunLoop::runPending() {
  // Bounded, so a source that is always ready cannot keep the caller here.
  for (int round = 0; round < 10000 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

}  // namespace platform
