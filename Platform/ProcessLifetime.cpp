#include "Platform/ProcessLifetime.h"

#include <cstddef>
#include <mutex>
#include <type_traits>

namespace platform {
namespace {

struct Kept {
  void* object;
  void (*release)(void*);
};

// Room for the few objects the library keeps. Nothing here has a destructor, so the list stays usable by an
// exit handler that runs after the library's own static objects are gone.
constexpr std::size_t kMostKept = 16;
Kept kept[kMostKept];
std::size_t keptCount = 0;
std::mutex keptMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

}  // namespace

void keepUntilExit(void* object, void (*release)(void*)) {
  const std::lock_guard lock(keptMutex);
  // Past the room, an object simply stays: the same as at the end of the process.
  if (object != nullptr && keptCount < kMostKept) kept[keptCount++] = Kept{object, release};
}

void releaseKeptObjects() {
  for (;;) {
    Kept last{};
    {
      const std::lock_guard lock(keptMutex);
      if (keptCount == 0) return;
      last = kept[--keptCount];
    }
    last.release(last.object);  // outside the lock: a destructor may use what was kept before it
  }
}

}  // namespace platform
