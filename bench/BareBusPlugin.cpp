// A bare NPAPI plug-in, the floor of the page's round trip in a real browser. Its one method, echo(text),
// sends the text over sd-bus to the bare echo process (bench/BareEcho) and calls the page's
// window.handleBareEcho(answer) when the answer comes back. Its bus connection is driven from the GLib
// default main context at the default priority, as the product plug-in's is. The two identifiers are looked
// up once; the window is asked for at each answer, as the product plug-in must. Nothing else: no log, no
// notification objects, no checks beyond what keeps the browser safe. Not installed, not part of the product.
//
// <embed type="application/x-kavex-bench-bare"> sends the text alone; with form="wire" it sends the
// protocol's own body (s name, a{sv} {KavexJSONStringKey: text}) matched on its name, as the product does.

#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "Platform/Npapi.h"
#include "bench/BareBusProtocol.h"

namespace {

using namespace kavex::bench;

constexpr const char* kMimeDescription = "application/x-kavex-bench-bare::bare sd-bus echo (benchmark)";
constexpr const char* kPageFunction = "handleBareEcho";

NPNetscapeFuncs* browserFuncs = nullptr;
NPIdentifier echoIdentifier = nullptr;
NPIdentifier pageFunctionIdentifier = nullptr;

struct Instance {
  NPP npp = nullptr;
  bool wireForm = false;
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  guint source = 0;
  NPObject* object = nullptr;
};

struct EchoObject {
  NPObject base;
  Instance* instance;
};

// Calls window.handleBareEcho(text), as a plug-in calls its page: the window asked for each time.
void callPage(Instance& instance, const char* text) {
  NPObject* window = nullptr;
  if (browserFuncs->getvalue(instance.npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR ||
      window == nullptr)
    return;
  NPVariant argument{};
  argument.type = NPVariantType_String;
  argument.value.stringValue = NPString{text, static_cast<std::uint32_t>(std::strlen(text))};
  NPVariant result{};
  (void)browserFuncs->invoke(instance.npp, window, pageFunctionIdentifier, &argument, 1, &result);
  browserFuncs->releasevariantvalue(&result);
  browserFuncs->releaseobject(window);
}

int onAnswer(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
  auto& instance = *static_cast<Instance*>(userdata);
  const char* text = nullptr;
  int r = 0;
  if (instance.wireForm) {
    const char* name = nullptr;
    const char* key = nullptr;
    r = sd_bus_message_read(message, "sa{sv}", &name, 1, &key, "s", &text);
  } else {
    r = sd_bus_message_read(message, "s", &text);
  }
  if (r >= 0 && text != nullptr) callPage(instance, text);
  return 0;
}

gboolean onReadable(gint, GIOCondition, gpointer userdata) noexcept {
  auto& instance = *static_cast<Instance*>(userdata);
  while (sd_bus_process(instance.bus, nullptr) > 0) {
  }
  return G_SOURCE_CONTINUE;
}

bool send(Instance& instance, const std::string& text) {
  const int r = instance.wireForm
                    ? sd_bus_emit_signal(instance.bus, kBarePath, kBareInterface, kWirePing, "sa{sv}",
                                         kWireToEcho, 1, kWireKey, "s", text.c_str())
                    : sd_bus_emit_signal(instance.bus, kBarePath, kBareInterface, kPing, "s", text.c_str());
  return r >= 0;
}

// Opens the connection, waits for the bus to take the match, and hands the descriptor to the main context.
bool connect(Instance& instance) noexcept try {
  if (sd_bus_open_user(&instance.bus) < 0) return false;
  const std::string rule = std::string("type='signal',path='") + kBarePath + "',interface='" +
                           kBareInterface + "',member='" +
                           (instance.wireForm ? std::string(kWirePong) + "',arg0='" + kWireToNear + "'"
                                              : std::string(kPong) + "'");
  if (sd_bus_add_match(instance.bus, &instance.match, rule.c_str(), onAnswer, &instance) < 0) return false;
  while (sd_bus_process(instance.bus, nullptr) > 0) {
  }
  instance.source = g_unix_fd_add(sd_bus_get_fd(instance.bus), G_IO_IN, onReadable, &instance);
  // As the product's source does: a source blocked for its own dispatch leaves the poll set and comes back
  // around every dispatch, waking the loop twice each time. Nothing here runs the loop from a callback.
  g_source_set_can_recurse(g_main_context_find_source_by_id(nullptr, instance.source), TRUE);
  return true;
} catch (...) {
  return false;
}

void disconnect(Instance& instance) {
  if (instance.source != 0) g_source_remove(instance.source);
  sd_bus_slot_unref(instance.match);
  sd_bus_flush_close_unref(instance.bus);
}

// ---- the page object ------------------------------------------------------------------------------------

NPObject* allocate(NPP npp, NPClass*) noexcept {
  auto* object = new (std::nothrow) EchoObject{};
  if (object == nullptr) return nullptr;
  object->instance = static_cast<Instance*>(npp->pdata);
  return &object->base;
}

void deallocate(NPObject* object) noexcept {
  delete reinterpret_cast<EchoObject*>(object);
}

bool hasMethod(NPObject*, NPIdentifier name) noexcept {
  return name == echoIdentifier;
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
            NPVariant* result) noexcept {
  Instance* instance = reinterpret_cast<EchoObject*>(object)->instance;
  if (name != echoIdentifier || instance == nullptr || argCount != 1 || args[0].type != NPVariantType_String)
    return false;
  const NPString& text = args[0].value.stringValue;
  try {
    const bool sent = send(*instance, std::string(text.UTF8Characters, text.UTF8Length));
    result->type = NPVariantType_Int32;
    result->value.intValue = sent ? 1 : 0;
    return true;
  } catch (...) {
    return false;
  }
}

bool noProperty(NPObject*, NPIdentifier) noexcept {
  return false;
}

NPClass echoClass = {NP_CLASS_STRUCT_VERSION,
                     allocate,
                     deallocate,
                     nullptr,
                     hasMethod,
                     invoke,
                     nullptr,
                     noProperty,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};

// ---- the instance ---------------------------------------------------------------------------------------

NPError newInstance(NPMIMEType, NPP npp, std::uint16_t, std::int16_t argc, char* argn[], char* argv[],
                    NPSavedData*) noexcept {
  auto* instance = new (std::nothrow) Instance{};
  if (instance == nullptr) return NPERR_OUT_OF_MEMORY_ERROR;
  instance->npp = npp;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argn[i]) == "form" && argv[i] != nullptr && std::string_view(argv[i]) == "wire")
      instance->wireForm = true;
  }
  npp->pdata = instance;
  if (!connect(*instance)) {
    disconnect(*instance);
    delete instance;
    npp->pdata = nullptr;
    return NPERR_GENERIC_ERROR;
  }
  instance->object = browserFuncs->createobject(npp, &echoClass);
  return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData**) noexcept {
  auto* instance = static_cast<Instance*>(npp->pdata);
  if (instance == nullptr) return NPERR_NO_ERROR;
  // The browser may keep the object a moment longer; it no longer reaches the instance.
  if (instance->object != nullptr) {
    reinterpret_cast<EchoObject*>(instance->object)->instance = nullptr;
    browserFuncs->releaseobject(instance->object);
  }
  disconnect(*instance);
  delete instance;
  npp->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError getValue(NPP npp, NPPVariable variable, void* value) noexcept {
  auto* instance = static_cast<Instance*>(npp->pdata);
  if (variable != NPPVpluginScriptableNPObject || instance == nullptr || instance->object == nullptr)
    return NPERR_GENERIC_ERROR;
  *static_cast<NPObject**>(value) = browserFuncs->retainobject(instance->object);
  return NPERR_NO_ERROR;
}

NPError setWindow(NPP, NPWindow*) noexcept {
  return NPERR_NO_ERROR;
}

}  // namespace

#define BARE_NP_EXPORT __attribute__((visibility("default")))

extern "C" {

BARE_NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* table) noexcept {
  if (table == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  if (NP_TABLE_HOLDS(*table, newp)) table->newp = newInstance;
  if (NP_TABLE_HOLDS(*table, destroy)) table->destroy = destroyInstance;
  if (NP_TABLE_HOLDS(*table, setwindow)) table->setwindow = setWindow;
  if (NP_TABLE_HOLDS(*table, getvalue)) table->getvalue = getValue;
  table->size = static_cast<std::uint16_t>(std::min<std::size_t>(sizeof(NPPluginFuncs), table->size));
  return NPERR_NO_ERROR;
}

BARE_NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* table) noexcept {
  if (browser == nullptr || browser->version < NPVERS_HAS_NPRUNTIME_SCRIPTING)
    return NPERR_INVALID_FUNCTABLE_ERROR;
  browserFuncs = browser;
  echoIdentifier = browser->getstringidentifier("echo");
  pageFunctionIdentifier = browser->getstringidentifier(kPageFunction);
  return table != nullptr ? NP_GetEntryPoints(table) : NPERR_NO_ERROR;
}

BARE_NP_EXPORT const char* NP_GetMIMEDescription() noexcept {
  return kMimeDescription;
}

BARE_NP_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) noexcept {
  if (value == nullptr) return NPERR_INVALID_PARAM;
  if (variable == NPPVpluginNameString) {
    *static_cast<const char**>(value) = "Bare sd-bus echo";
  } else if (variable == NPPVpluginDescriptionString) {
    *static_cast<const char**>(value) = "The floor of a page round trip over the session bus.";
  } else {
    return NPERR_GENERIC_ERROR;
  }
  return NPERR_NO_ERROR;
}

BARE_NP_EXPORT NPError NP_Shutdown() noexcept {
  return NPERR_NO_ERROR;
}

}  // extern "C"
