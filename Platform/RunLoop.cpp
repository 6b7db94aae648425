#include "Platform/RunLoop.h"

#include <glib.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A predicate may change outside the loop (a file, a child process): it is looked at again at least this
// often.
constexpr std::chrono::milliseconds kLongestWait{20};

// One iteration of the default main context that waits at most `longestWait` for an event. Done by hand
// rather than with a timer source, so waiting costs no source set up and torn down per call.
void iterate(std::chrono::milliseconds longestWait) {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) {
    // Another thread runs the loop; nothing is ours to dispatch.
    g_usleep(static_cast<gulong>(std::chrono::microseconds(longestWait).count()));
    return;
  }
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  GPollFD onStack[16];
  std::vector<GPollFD> onHeap;
  GPollFD* fds = onStack;
  gint capacity = 16;
  gint timeout = 0;
  gint count = 0;
  while ((count = g_main_context_query(context, priority, &timeout, fds, capacity)) > capacity) {
    onHeap.resize(static_cast<std::size_t>(count));
    fds = onHeap.data();
    capacity = count;
  }
  const auto longest = static_cast<gint>(longestWait.count());
  if (timeout < 0 || timeout > longest) timeout = longest;
  g_main_context_get_poll_func(context)(fds, static_cast<guint>(count), timeout);
  g_main_context_check(context, priority, fds, count);
  g_main_context_dispatch(context);
  g_main_context_release(context);
}

std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

}  // namespace

void RunLoop::runFor(std::chrono::milliseconds duration) {
  const Clock::time_point deadline = Clock::now() + duration;
  while (Clock::now() < deadline) iterate(remainingUntil(deadline));
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() >= deadline) return predicate();
    iterate(std::min(remainingUntil(deadline), kLongestWait));
  }
  return true;
}

void RunLoop::runOnce(std::chrono::milliseconds longestWait) {
  iterate(longestWait);
}

void RunLoop::runPending() {
  // Bounded, so a source that is always ready cannot keep the caller here.
  for (int round = 0; round < 10000 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

void RunLoop::post(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace platform
