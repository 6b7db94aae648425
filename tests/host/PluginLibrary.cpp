/*
 * Opens a library, fills the five entry point pointers from its symbols, and clears them again
 * when the library is closed or abandoned.
 */
#include "tests/host/PluginLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace kavex::test {
namespace {

template <typename Function>
Function lookUp(void* handle, const char* name) {
  // dlsym gives null for a name the library lacks, so a pointer must be checked before use.
  return reinterpret_cast<Function>(::dlsym(handle, name));
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();  // NOLINT(concurrency-mt-unsafe): browsers load on the page thread only
    throw std::runtime_error("cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason"));
  }
  getValue = lookUp<GetValueFunction>(handle_, "NP_GetValue");
  getMIMEDescription = lookUp<GetMIMEDescriptionFunction>(handle_, "NP_GetMIMEDescription");
  initialize = lookUp<InitializeFunction>(handle_, "NP_Initialize");
  getEntryPoints = lookUp<GetEntryPointsFunction>(handle_, "NP_GetEntryPoints");
  shutdown = lookUp<ShutdownFunction>(handle_, "NP_Shutdown");
}

void PluginLibrary::abandon() {
  // With the handle already null, unload() clears the pointers and skips dlclose.
  handle_ = nullptr;
  unload();
}

void PluginLibrary::unload() {
  getValue = nullptr;
  getMIMEDescription = nullptr;
  initialize = nullptr;
  getEntryPoints = nullptr;
  shutdown = nullptr;
  if (handle_ != nullptr) ::dlclose(handle_);
  // Keeps a second call, such as the destructor's after an explicit unload(), from closing the
  // handle twice.
  handle_ = nullptr;
}

}  // namespace kavex::test
