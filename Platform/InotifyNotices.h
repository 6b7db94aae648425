#pragma once
// The notices one read of an inotify descriptor gave: variable-length records, each a header and its name.

#include <sys/inotify.h>

#include <cstddef>

namespace platform {

// Hands each notice in the first `length` bytes of `buffer` (what one read returned) to `visit`, in order.
template <class Visit>
void forEachInotifyNotice(const char* buffer, std::size_t length, Visit&& visit) {
  for (std::size_t offset = 0; offset < length;) {
    const auto* notice = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += sizeof(inotify_event) + notice->len;
    visit(*notice);
  }
}

}  // namespace platform
