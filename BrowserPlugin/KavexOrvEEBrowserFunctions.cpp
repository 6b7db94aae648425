/*
 * Forwards each NPN_ call of the plug-in to the matching entry of the browser's function table.
 * setBrowserFuncs puts that table into one file-wide pointer, and the wrappers look their entry up
 * there again at each call, so no function is cached here. Calls made before NP_Initialize sets
 * the pointer end in the same failure values as a missing function.
 */
#include "BrowserPlugin/KavexOrvEEBrowserFunctions.h"

namespace {

// Not owned, kept for the life of the process.
NPNetscapeFuncs* g_browserFuncs = nullptr;

// The order of the tests matters: the pointer is checked before the table is read, and the size
// before the member is touched, since a shorter table ends before the later members. A null member
// passes through as null.
#define BROWSER_FUNCTION(member) \
  (g_browserFuncs != nullptr && NP_TABLE_HOLDS(*g_browserFuncs, member) ? g_browserFuncs->member : nullptr)

}  // namespace

namespace browser {

void setBrowserFuncs(NPNetscapeFuncs* funcs) {
  g_browserFuncs = funcs;
}

bool hasBrowserFuncs() {
  return g_browserFuncs != nullptr;
}

// 0 is below the version NPP_New demands, so without a table no instance is created.
std::uint16_t browserVersion() {
  if (g_browserFuncs == nullptr || !NP_TABLE_HOLDS(*g_browserFuncs, version)) return 0;
  return g_browserFuncs->version;
}

}  // namespace browser

const char* NPN_UserAgent(NPP instance) {
  const auto function = BROWSER_FUNCTION(uagent);
  return function != nullptr ? function(instance) : nullptr;
}

void* NPN_MemAlloc(std::uint32_t size) {
  const auto function = BROWSER_FUNCTION(memalloc);
  return function != nullptr ? function(size) : nullptr;
}

void NPN_MemFree(void* ptr) {
  const auto function = BROWSER_FUNCTION(memfree);
  if (function != nullptr && ptr != nullptr) function(ptr);
}

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
  const auto function = BROWSER_FUNCTION(getvalue);
  return function != nullptr ? function(instance, variable, value) : NPERR_GENERIC_ERROR;
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
  const auto function = BROWSER_FUNCTION(setvalue);
  return function != nullptr ? function(instance, variable, value) : NPERR_GENERIC_ERROR;
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  const auto function = BROWSER_FUNCTION(getstringidentifier);
  return function != nullptr ? function(name) : nullptr;
}

void NPN_GetStringIdentifiers(const NPUTF8** names, std::int32_t nameCount, NPIdentifier* identifiers) {
  const auto function = BROWSER_FUNCTION(getstringidentifiers);
  if (function != nullptr) {
    function(names, nameCount, identifiers);
    return;
  }
  // The caller's array is filled on this path too, so it holds no unset entries; a count of 0 or
  // less writes nothing.
  for (std::int32_t i = 0; i < nameCount; ++i) identifiers[i] = nullptr;
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
  const auto function = BROWSER_FUNCTION(utf8fromidentifier);
  return function != nullptr ? function(identifier) : nullptr;
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
  const auto function = BROWSER_FUNCTION(createobject);
  return function != nullptr ? function(npp, aClass) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* npobj) {
  const auto function = BROWSER_FUNCTION(retainobject);
  // Without the function the same pointer comes back with no reference added.
  return function != nullptr && npobj != nullptr ? function(npobj) : npobj;
}

void NPN_ReleaseObject(NPObject* npobj) {
  const auto function = BROWSER_FUNCTION(releaseobject);
  if (function != nullptr && npobj != nullptr) function(npobj);
}

bool NPN_Invoke(NPP npp, NPObject* npobj, NPIdentifier methodName, const NPVariant* args,
                std::uint32_t argCount, NPVariant* result) {
  const auto function = BROWSER_FUNCTION(invoke);
  // `result` stays untouched when the function is missing, so a caller that releases it must set
  // it to void first, as handleMessageFromParticipant does.
  return function != nullptr ? function(npp, npobj, methodName, args, argCount, result) : false;
}

bool NPN_GetProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName, NPVariant* result) {
  const auto function = BROWSER_FUNCTION(getproperty);
  return function != nullptr ? function(npp, npobj, propertyName, result) : false;
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
  const auto function = BROWSER_FUNCTION(releasevariantvalue);
  if (function != nullptr && variant != nullptr) function(variant);
}
