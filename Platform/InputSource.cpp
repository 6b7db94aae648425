#include "Platform/InputSource.h"

#include <glib-unix.h>
#include <glib.h>

#include <utility>

namespace platform {

struct InputSource::State {
  std::function<void()> onReadable;
  GSource* source = nullptr;
};

InputSource::InputSource(int descriptor, std::function<void()> onReadable)
    : state_(std::make_unique<State>(State{std::move(onReadable)})) {
  state_->source = g_unix_fd_source_new(descriptor, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // The same priority as the bus source, so neither waits behind the other's idle work.
  g_source_set_priority(state_->source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      state_->source,
      // GLib's own idiom for a unix descriptor source's callback, which has more arguments than GSourceFunc.
      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<State*>(data)->onReadable();
        return G_SOURCE_CONTINUE;
      }),
      state_.get(), nullptr);
  g_source_attach(state_->source, g_main_context_default());
}

InputSource::~InputSource() {
  g_source_destroy(state_->source);
  g_source_unref(state_->source);
}

}  // namespace platform
