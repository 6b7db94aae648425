#pragma once
// The browser's functions, reached only through here. This module owns `g_browserFuncs`, the table the
// browser handed to NP_Initialize, and checks each call against the table's size: a function the browser
// did not provide (past its size, or null) counts as that call's failure.

#include <cstdint>

#include "Platform/Npapi.h"

namespace browser {

void setBrowserFuncs(NPNetscapeFuncs* funcs);
bool hasBrowserFuncs();
// The table's version field; 0 without a table.
std::uint16_t browserVersion();

}  // namespace browser

// Each answers its failure value when the browser lacks the function: null, false, NPERR_GENERIC_ERROR.
const char* NPN_UserAgent(NPP instance);
void* NPN_MemAlloc(std::uint32_t size);
void NPN_MemFree(void* ptr);
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
// Without the function, every identifier stays null.
void NPN_GetStringIdentifiers(const NPUTF8** names, std::int32_t nameCount, NPIdentifier* identifiers);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* npobj);
void NPN_ReleaseObject(NPObject* npobj);
bool NPN_Invoke(NPP npp, NPObject* npobj, NPIdentifier methodName, const NPVariant* args,
                std::uint32_t argCount, NPVariant* result);
bool NPN_GetProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName, NPVariant* result);
void NPN_ReleaseVariantValue(NPVariant* variant);
