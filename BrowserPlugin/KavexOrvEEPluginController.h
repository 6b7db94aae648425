#pragma once
// The NPAPI entry points and the instance lifecycle. The library exports only the functions below; the
// instance functions reach the browser through the plug-in table that NP_Initialize fills.

#include "Platform/Npapi.h"

#define KAVEX_NP_EXPORT __attribute__((visibility("default")))

extern "C" {
KAVEX_NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) noexcept;
KAVEX_NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) noexcept;
KAVEX_NP_EXPORT const char* NP_GetMIMEDescription() noexcept;
KAVEX_NP_EXPORT NPError NP_GetValue(void* future, NPPVariable variable, void* value) noexcept;
KAVEX_NP_EXPORT NPError NP_Shutdown() noexcept;
}

// The newest live instance, which receives what the participant application sends; null while there is
// none.
NPP currentPluginInstance();
