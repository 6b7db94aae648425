#pragma once
// A plug-in library as a Linux browser loads it: dlopen with RTLD_NOW | RTLD_LOCAL, and its five NPAPI entry
// points looked up by name (any of them may be missing).

#include <string>

#include "Platform/Npapi.h"

namespace kavex::test {

class PluginLibrary {
 public:
  using GetValueFunction = NPError (*)(void* future, NPPVariable variable, void* value);
  using GetMIMEDescriptionFunction = const char* (*)();
  using InitializeFunction = NPError (*)(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
  using GetEntryPointsFunction = NPError (*)(NPPluginFuncs* pluginFuncs);
  using ShutdownFunction = NPError (*)();

  // Throws std::runtime_error with dlopen's reason when the library cannot be loaded.
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary() { unload(); }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  void unload();   // dlclose; the entry points are gone afterwards
  void abandon();  // forgets the library without dlclose, leaving it mapped for the rest of the process
  bool isLoaded() const { return handle_ != nullptr; }

  GetValueFunction getValue = nullptr;
  GetMIMEDescriptionFunction getMIMEDescription = nullptr;
  InitializeFunction initialize = nullptr;
  GetEntryPointsFunction getEntryPoints = nullptr;
  ShutdownFunction shutdown = nullptr;

 private:
  void* handle_ = nullptr;
};

}  // namespace kavex::test
