#pragma once
// Objects kept until the process ends, so that lines logged at exit (a host's exit handler, a thread still
// logging) still find them. A module unloaded before the end lets them go with releaseKeptObjects(), so that
// nothing it made stays behind on the heap with the only pointers to it unmapped.

namespace platform {

// Keeps `object` (made with new) until the end of the process or releaseKeptObjects(); answers it.
void keepUntilExit(void* object, void (*release)(void*));
template <typename T>
T* keepUntilExit(T* object) {
  keepUntilExit(object, [](void* kept) { delete static_cast<T*>(kept); });
  return object;
}

// Deletes every kept object, the newest first. Only for a module being unloaded, once none of its code runs
// again; whatever uses them must have stopped first.
void releaseKeptObjects();

}  // namespace platform
