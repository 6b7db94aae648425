#include "Platform/ProcessEndWatch.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <utility>

#include "Platform/FileDescriptor.h"

namespace platform {

struct ProcessEndWatch::State {
  int processIdentifier;
  std::function<void()> ended;
  FileDescriptor pidfd;
  GSource* source = nullptr;
  char executableLink[sizeof "/proc//exe" + 20] = {};

  // Runs `ended` without touching the state afterwards, since `ended` may destroy the watch.
  static gboolean tell(State* state) {
    const std::function<void()> ended = std::move(state->ended);
    state->ended = nullptr;
    if (ended) ended();
    return G_SOURCE_REMOVE;
  }

  bool hasEnded() const {
    char target[PATH_MAX];
    return ::readlink(executableLink, target, sizeof target) <= 0;
  }
};

ProcessEndWatch::ProcessEndWatch(int processIdentifier, std::function<void()> ended)
    // The system call itself: this C library's header declares pidfd_open without C linkage.
    : state_(std::make_unique<State>(
          State{processIdentifier, std::move(ended),
                FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, processIdentifier, 0)))})) {
  (void)std::snprintf(state_->executableLink, sizeof state_->executableLink, "/proc/%d/exe",
                      processIdentifier);
  if (state_->pidfd.isOpen()) {
    state_->source = g_unix_fd_source_new(state_->pidfd.get(), G_IO_IN);
    g_source_set_callback(state_->source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                            return State::tell(static_cast<State*>(data));
                          }),
                          state_.get(), nullptr);
  } else {
    // No pidfd to be had, or gone already (ESRCH): looked at every 250 ms, and at the next iteration when
    // it has gone.
    state_->source = g_timeout_source_new(static_cast<guint>(kLookWithoutPidfd.count()));
    g_source_set_callback(
        state_->source,
        +[](gpointer data) -> gboolean {
          auto* state = static_cast<State*>(data);
          return state->hasEnded() ? State::tell(state) : G_SOURCE_CONTINUE;
        },
        state_.get(), nullptr);
    if (state_->hasEnded()) g_source_set_ready_time(state_->source, 0);
  }
  // The same priority as the bus and the input, so an end is told between their events.
  g_source_set_priority(state_->source, G_PRIORITY_DEFAULT);
  g_source_attach(state_->source, g_main_context_default());
}

ProcessEndWatch::~ProcessEndWatch() {
  g_source_destroy(state_->source);
  g_source_unref(state_->source);
}

int ProcessEndWatch::processIdentifier() const {
  return state_->processIdentifier;
}

}  // namespace platform
