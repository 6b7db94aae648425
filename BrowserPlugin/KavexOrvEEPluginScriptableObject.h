#pragma once
// The one object the page's script sees: five methods, no properties. It checks each call's arguments,
// turns page strings into texts and hands the work to the participant control functions.

#include <string>
#include <string_view>

#include "Platform/Npapi.h"

// The browser's object header first, then the instance the object was made for.
struct PluginObject : NPObject {
  NPP npp;
};

NPClass* getPluginClass();

// The text a string variant carries: exactly UTF8Length bytes, ending at the first zero byte among them,
// every ill-formed UTF-8 sequence replaced by U+FFFD. The caller has checked the type.
std::string variantToNSString(const NPVariant& variant);
// The same text without a copy where it can: a view of the variant's own bytes when they are valid UTF-8
// already, else of `repaired`, which then holds the text.
std::string_view variantText(const NPVariant& variant, std::string& repaired);
