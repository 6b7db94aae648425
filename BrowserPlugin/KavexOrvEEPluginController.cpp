#include "BrowserPlugin/KavexOrvEEPluginController.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "BrowserPlugin/KavexOrvEEBrowserFunctions.h"
#include "BrowserPlugin/KavexOrvEELogFileSettings.h"
#include "BrowserPlugin/KavexOrvEENpapiEventEntryClient.h"
#include "BrowserPlugin/KavexOrvEEPageOrigin.h"
#include "BrowserPlugin/KavexOrvEEPluginBoundary.h"
#include "BrowserPlugin/KavexOrvEEPluginIPCController.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "BrowserPlugin/KavexOrvEEPluginScriptableObject.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/Format.h"
#include "Platform/ProcessLifetime.h"
#include "Platform/Utf8.h"

namespace {

constexpr const char* kMimeDescription = "application/x-kavexpalisto-eeplugin::Kavex Palisto event entry";
constexpr const char* kPluginName = "Kavex Palisto Event Entry";
constexpr const char* kPluginDescription =
    "Lets the event entry page start the Kavex Palisto participant application and exchange messages with "
    "it.";

// Browsers whose WebKit is at most this version take the scriptable object without an extra reference.
constexpr int kLastWebKitWithoutRetain = 419;

// The most recently created live instance; the design's one instance slot.
NPP g_instance = nullptr;
// Every live instance, oldest first: when the newest goes, the one before it takes over the slots.
std::vector<NPP> liveInstances;

// Set by NP_Shutdown, cleared by NP_Initialize: the browser has finished with the library and calls it no
// more, so what the library keeps for the process may go with the module.
bool shutDownByBrowser = false;

// Constructed when the module is loaded, before any object the library keeps, so it is destroyed after all
// of their own exit work (the watcher joined, the bus connection and its sources gone), when the module is
// unloaded or the process ends. A browser that never shuts the plug-in down keeps everything to the end.
struct ReleaseKeptObjectsAfterShutdown {
  ReleaseKeptObjectsAfterShutdown() = default;
  ReleaseKeptObjectsAfterShutdown(const ReleaseKeptObjectsAfterShutdown&) = delete;
  ReleaseKeptObjectsAfterShutdown& operator=(const ReleaseKeptObjectsAfterShutdown&) = delete;
  ~ReleaseKeptObjectsAfterShutdown() {
    if (!shutDownByBrowser) return;
    KavexWCNativeLogManager::destroyLogger();
    platform::releaseKeptObjects();
  }
};
const ReleaseKeptObjectsAfterShutdown releaseKeptObjectsAfterShutdown;

void logInfo(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogInfo(text);
}
void logError(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogError(text);
}

std::optional<std::string> userAgent(NPP instance) {
  const char* agent = NPN_UserAgent(instance);
  if (agent == nullptr) return std::nullopt;
  return platform::validUtf8(agent);
}

// The number after " AppleWebKit/", read as atoi reads it; none without the marker.
std::optional<int> webKitVersion(const std::optional<std::string>& agent) {
  static constexpr std::string_view kMarker = " AppleWebKit/";
  if (!agent) return std::nullopt;
  const std::size_t found = agent->find(kMarker);
  if (found == std::string::npos) return std::nullopt;
  const char* digits = agent->c_str() + found + kMarker.size();
  // strtol, unlike atoi, says nothing undefined of a number too large for an int.
  const long value = std::strtol(digits, nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, -1, 1 << 30));
}

NPError NPP_New(NPMIMEType pluginType, NPP instance, std::uint16_t mode, std::int16_t argc, char* argn[],
                char* argv[], NPSavedData* saved) noexcept;
NPError NPP_Destroy(NPP instance, NPSavedData** save) noexcept;
NPError NPP_SetWindow(NPP, NPWindow*) noexcept {
  return NPERR_NO_ERROR;
}
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, std::uint16_t* stype) noexcept {
  if (stype != nullptr) *stype = NP_ASFILEONLY;
  return NPERR_NO_ERROR;
}
NPError NPP_DestroyStream(NPP, NPStream*, NPReason) noexcept {
  return NPERR_NO_ERROR;
}
void NPP_StreamAsFile(NPP, NPStream*, const char*) noexcept {}
std::int32_t NPP_WriteReady(NPP, NPStream*) noexcept {
  return 0;
}
std::int32_t NPP_Write(NPP, NPStream*, std::int32_t, std::int32_t, void*) noexcept {
  return 0;
}
void NPP_Print(NPP, NPPrint*) noexcept {}
std::int16_t NPP_HandleEvent(NPP, void*) noexcept {
  return 0;
}
void NPP_URLNotify(NPP, const char*, NPReason, void*) noexcept {}
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) noexcept;
NPError NPP_SetValue(NPP, NPNVariable, void*) noexcept {
  return NPERR_GENERIC_ERROR;
}

// Fills the members the browser's table has room for; the rest, javaClass included, stay as they were.
void fillPluginFuncs(NPPluginFuncs& table) {
  const std::uint16_t givenSize = table.size;
#define KAVEX_SET_PLUGIN_FUNC(member, function) \
  if (NP_TABLE_HOLDS(table, member)) table.member = function
  KAVEX_SET_PLUGIN_FUNC(version, 11);
  KAVEX_SET_PLUGIN_FUNC(newp, NPP_New);
  KAVEX_SET_PLUGIN_FUNC(destroy, NPP_Destroy);
  KAVEX_SET_PLUGIN_FUNC(setwindow, NPP_SetWindow);
  KAVEX_SET_PLUGIN_FUNC(newstream, NPP_NewStream);
  KAVEX_SET_PLUGIN_FUNC(destroystream, NPP_DestroyStream);
  KAVEX_SET_PLUGIN_FUNC(asfile, NPP_StreamAsFile);
  KAVEX_SET_PLUGIN_FUNC(writeready, NPP_WriteReady);
  KAVEX_SET_PLUGIN_FUNC(write, NPP_Write);
  KAVEX_SET_PLUGIN_FUNC(print, NPP_Print);
  KAVEX_SET_PLUGIN_FUNC(event, NPP_HandleEvent);
  KAVEX_SET_PLUGIN_FUNC(urlnotify, NPP_URLNotify);
  KAVEX_SET_PLUGIN_FUNC(getvalue, NPP_GetValue);
  KAVEX_SET_PLUGIN_FUNC(setvalue, NPP_SetValue);
#undef KAVEX_SET_PLUGIN_FUNC
  table.size = static_cast<std::uint16_t>(std::min<std::size_t>(sizeof(NPPluginFuncs), givenSize));
}

// Asks the browser whether it supports a model; sets it when it does.
bool negotiate(NPP instance, NPNVariable supportsVariable, NPPVariable modelVariable, int model) {
  NPBool supported = 0;
  if (NPN_GetValue(instance, supportsVariable, &supported) != NPERR_NO_ERROR || supported == 0) return false;
  // NPAPI passes a model's number in the pointer itself.
  (void)NPN_SetValue(
      instance, modelVariable,
      reinterpret_cast<void*>(static_cast<std::intptr_t>(model)));  // NOLINT(performance-no-int-to-ptr)
  return true;
}

void makeNewestInstanceCurrent() {
  g_instance = liveInstances.empty() ? nullptr : liveInstances.back();
  g_pluginIPCController = g_instance != nullptr
                              ? KavexOrvEEPluginIPCController::init(KavexOrvEENpapiEventEntryClient::shared())
                              : nullptr;
}

NPError NPP_New(NPMIMEType /*pluginType*/, NPP instance, std::uint16_t /*mode*/, std::int16_t /*argc*/,
                char* /*argn*/[], char* /*argv*/[], NPSavedData* /*saved*/) noexcept {
  return atBrowserBoundary("NPP_New", NPERR_GENERIC_ERROR, [&] {
    logInfo("# NPP_New : called");
    if (browser::browserVersion() < NPVERS_HAS_NPRUNTIME_SCRIPTING) {
      logError("# NPP_New : Scripting doesn't supported by Browser");
      return NPERR_GENERIC_ERROR;
    }
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    const std::optional<std::string> agent = userAgent(instance);
    // Only the first instance builds the logger; later ones skip even finding its folder.
    if (!KavexWCNativeLogManager::logPath()) {
      KavexWCNativeLogManager::createLogger(PimCommonServices::pathToKavexPalistoLogDirectory(), kLogFileSize,
                                            kLogFileCount, kLogNameFormat);
    }
    KavexOrvEEPluginLogger::initWithUsageType(true);
    logInfo(platform::format("# NPP_New : Browser User Agent : # %@ #",
                             KavexOrvEEPluginLogger::shownText(agent)));
    // A page the list does not allow gets no instance: no object, no bridge, no slot of an earlier page's.
    if (!KavexOrvEEPageOrigin::servesPage(instance)) return NPERR_GENERIC_ERROR;

    // The new instance is the newest: it takes over the slots, and the bridge it replaces stops listening.
    auto bridge = KavexOrvEEPluginIPCController::init(KavexOrvEENpapiEventEntryClient::shared());
    liveInstances.push_back(instance);
    g_pluginIPCController = std::move(bridge);
    instance->pdata = NPN_CreateObject(instance, getPluginClass());

    logInfo(platform::format("# NPP_New : Browser Version is : # %d #",
                             static_cast<int>(browser::browserVersion())));
    logInfo("***************** START PRINT CLIENT PROFILE ************************");
    KavexOrvEEPluginLogger::printDefaultUserAgentString();
    logInfo("***************** FINISH PRINT CLIENT PROFILE ************************");
    g_instance = instance;

    logInfo(
        negotiate(instance, NPNVsupportsCoreGraphicsBool, NPPVpluginDrawingModel, NPDrawingModelCoreGraphics)
            ? "# NPP_New : CoreGraphics drawing model supported"
            : "# NPP_New : CoreGraphics drawing model not supported");
    logInfo(negotiate(instance, NPNVsupportsCocoaBool, NPPVpluginEventModel, NPEventModelCocoa)
                ? "# NPP_New : Cocoa event model supported"
                : "# NPP_New : Cocoa event model not supported");
    logInfo("# NPP_New : finished");
    return NPERR_NO_ERROR;
  });
}

NPError NPP_Destroy(NPP instance, NPSavedData** /*save*/) noexcept {
  return atBrowserBoundary("NPP_Destroy", NPERR_NO_ERROR, [&] {
    logInfo("# NPP_Destroy : called");
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    const auto live = std::find(liveInstances.begin(), liveInstances.end(), instance);
    try {
      if (live != liveInstances.end()) {
        if (instance->pdata != nullptr) {
          logInfo("# NPP_Destroy : going to release Scriptable object");
          NPN_ReleaseObject(static_cast<NPObject*>(instance->pdata));
        }
        const bool wasNewest = instance == g_instance;
        liveInstances.erase(live);
        // Only the newest instance's bridge is in the slot; an older one's was released when it was replaced.
        if (wasNewest) {
          g_pluginIPCController.reset();
          makeNewestInstanceCurrent();
        }
      }
    } catch (const std::exception& e) {
      logError(
          platform::format("# NPP_Destroy : Failed to release , reason : %@", std::string_view(e.what())));
    }
    instance->pdata = nullptr;
    logInfo("# NPP_Destroy : finished");
    return NPERR_NO_ERROR;
  });
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) noexcept {
  return atBrowserBoundary("NPP_GetValue", NPERR_GENERIC_ERROR, [&] {
    if (variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    if (value == nullptr) return NPERR_INVALID_PARAM;
    auto* object = static_cast<NPObject*>(instance->pdata);
    if (object != nullptr) {
      const std::optional<int> webKit = webKitVersion(userAgent(instance));
      const bool takesWithoutRetain = webKit && *webKit >= 1 && *webKit <= kLastWebKitWithoutRetain;
      if (!takesWithoutRetain) NPN_RetainObject(object);
    }
    *static_cast<NPObject**>(value) = object;
    return NPERR_NO_ERROR;
  });
}

}  // namespace

NPP currentPluginInstance() {
  return g_instance;
}

extern "C" {

NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) noexcept {
  return atBrowserBoundary("NP_Initialize", NPERR_GENERIC_ERROR, [&] {
    shutDownByBrowser = false;
    logInfo("# NP_Initialize : called");
    browser::setBrowserFuncs(browserFuncs);
    // On Linux the browser hands its plug-in table here and never calls NP_GetEntryPoints.
    if (pluginFuncs != nullptr) fillPluginFuncs(*pluginFuncs);
    logInfo("# NP_Initialize : finished");
    return NPERR_NO_ERROR;
  });
}

NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) noexcept {
  return atBrowserBoundary("NP_GetEntryPoints", NPERR_GENERIC_ERROR, [&] {
    logInfo("# NP_GetEntryPoints : called");
    if (pluginFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
    fillPluginFuncs(*pluginFuncs);
    logInfo("# NP_GetEntryPoints : finished");
    return NPERR_NO_ERROR;
  });
}

const char* NP_GetMIMEDescription() noexcept {
  return kMimeDescription;
}

NPError NP_GetValue(void* /*future*/, NPPVariable variable, void* value) noexcept {
  if (value == nullptr) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = kPluginName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = kPluginDescription;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPError NP_Shutdown() noexcept {
  atBrowserBoundary("NP_Shutdown", [] { logInfo("# NP_Shutdown : finished"); });
  shutDownByBrowser = true;
  return NPERR_NO_ERROR;
}

}  // extern "C"
