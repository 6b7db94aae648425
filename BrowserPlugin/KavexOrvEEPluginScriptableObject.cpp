/*
 * Implements the class table through which the browser creates the script object, asks whether it
 * has a method and calls it. The first allocation turns the method names into browser identifiers;
 * later questions and calls are resolved by comparing identifiers, giving an index into the method
 * table. A call passes the argument check before its table row runs, and the row writes the answer
 * into the browser's result variant. The rows depend on that check, because the string helpers
 * read the variant without looking at its type.
 */
#include "BrowserPlugin/KavexOrvEEPluginScriptableObject.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "BrowserPlugin/KavexOrvEEBrowserFunctions.h"
#include "BrowserPlugin/KavexOrvEEParticipantControl.h"
#include "BrowserPlugin/KavexOrvEEPluginBoundary.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "Platform/Format.h"
#include "Platform/Utf8.h"

namespace {

// These values index the name, identifier and method tables alike, so a new method needs its entry
// at the same position in the names and in `methods`. NUM_METHOD_IDENTIFIERS must stay last: it is
// the size of the tables and also the answer for "not found".
enum MethodIndex : std::size_t {
  ID_IS_PARTICIPANT_RUNNING_METHOD,
  ID_START_PARTICIPANT_METHOD,
  ID_GET_PARTICIPANT_VERSION_METHOD,
  ID_SEND_MSG_TO_PARTICIPANT_METHOD,
  ID_PRINT_EVENENTRY_CLIENT_LOG_METHOD,
  NUM_METHOD_IDENTIFIERS
};

const NPUTF8* pluginMethodIdentifierNames[NUM_METHOD_IDENTIFIERS] = {
    "isParticipantRunning",     "startParticipant",         "getParticipantVersion",
    "sendMessageToParticipant", "printEventEntryClientLog",
};

// Looked up once per process, on the first allocation, and only read afterwards.
NPIdentifier pluginMethodIdentifiers[NUM_METHOD_IDENTIFIERS];
bool identifiersInitialized = false;

// The page gets the number 1 or 0, not a boolean, so a script comparing with === true would not
// match.
void setInt32(NPVariant* result, bool value) {
  result->type = NPVariantType_Int32;
  result->value.intValue = value ? 1 : 0;
}

// A copy of `text` in browser memory, so the browser can free it with the result.
bool setBrowserString(NPVariant* result, const std::string& text) {
  // Keeps length + 1 from wrapping: with 4294967295 bytes the 32-bit sum would be 0, and the copy
  // would run past the buffer. On either failure the result is left untouched.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  const auto length = static_cast<std::uint32_t>(text.size());
  auto* buffer = static_cast<NPUTF8*>(NPN_MemAlloc(length + 1));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, text.data(), length);
  // The terminator is not counted in the length: "1.2.3" takes six bytes and is reported as five.
  buffer[length] = '\0';
  result->type = NPVariantType_String;
  result->value.stringValue = NPString{buffer, length};
  return true;
}

struct Method {
  // The Error line when a string method is not given exactly one string; null for methods that take
  // whatever they are given.
  const char* wrongArgumentsLine;
  // May read args[0] only in a row that has a wrongArgumentsLine, as pluginInvoke checks the
  // arguments for those rows alone. False tells the browser that the call failed.
  bool (*run)(const NPVariant* args, NPVariant* result);
};

const std::array<Method, NUM_METHOD_IDENTIFIERS> methods = {{
    {nullptr,
     [](const NPVariant*, NPVariant* result) {
       // Stored first so that the result is already a valid variant should the call below leave by
       // an exception; the other rows that do this have the same reason.
       setInt32(result, false);
       setInt32(result, isParticipantRunning());
       return true;
     }},
    {"# PluginInvoke : ID_START_PARTICIPANT_METHOD wrong arguments : %u",
     [](const NPVariant* args, NPVariant* result) {
       setInt32(result, false);
       setInt32(result, startParticipant(variantToNSString(args[0])));
       return true;
     }},
    {nullptr,
     [](const NPVariant*, NPVariant* result) {
       if (setBrowserString(result, getParticipantVersion())) return true;
       KavexOrvEEPluginLogger::printLogError(
           "# PluginInvoke : ID_GET_PARTICIPANT_VERSION_METHOD no memory for the result");
       return false;
     }},
    {"# PluginInvoke : ID_SEND_MSG_TO_PARTICIPANT_METHOD wrong arguments : %u",
     [](const NPVariant* args, NPVariant* result) {
       setInt32(result, false);
       setInt32(result, sendMessageToParticipant(variantToNSString(args[0])));
       return true;
     }},
    {"# PluginInvoke : ID_PRINT_EVENENTRY_CLIENT_LOG_METHOD wrong arguments : %u",
     [](const NPVariant* args, NPVariant* result) {
       // Has to outlive the call below, since the view passed to it may point into this string.
       std::string repaired;
       setInt32(result, printEventEntryClientLog(variantText(args[0], repaired)));
       return true;
     }},
}};

void initializeIdentifiers() {
  KavexOrvEEPluginLogger::printLogInfo("# InitializeIdentifiers : called");
  NPN_GetStringIdentifiers(pluginMethodIdentifierNames, NUM_METHOD_IDENTIFIERS, pluginMethodIdentifiers);
  KavexOrvEEPluginLogger::printLogInfo("# initializeIdentifiers : finished");
}

// The method that `name` selects, or NUM_METHOD_IDENTIFIERS.
std::size_t methodIndex(NPIdentifier name) {
  for (std::size_t i = 0; i < NUM_METHOD_IDENTIFIERS; ++i) {
    // The browser gives equal names the same identifier for as long as it runs, so comparing the
    // values is enough and no text is needed.
    if (pluginMethodIdentifiers[i] == name) return i;
  }
  return NUM_METHOD_IDENTIFIERS;
}

NPObject* pluginAllocate(NPP npp, NPClass* /*aClass*/) noexcept {
  return atBrowserBoundary("pluginAllocate", static_cast<NPObject*>(nullptr), [&]() -> NPObject* {
    KavexOrvEEPluginLogger::printLogInfo("# PluginAllocate : called");
    auto* object = new (std::nothrow) PluginObject{};
    if (object == nullptr) {
      KavexOrvEEPluginLogger::printLogError("# PluginAllocate : no memory for the object");
      return nullptr;
    }
    if (!identifiersInitialized) {
      // Set before the lookup, so it is attempted once at most. A failed allocation returns
      // earlier and leaves the lookup to the next one.
      identifiersInitialized = true;
      initializeIdentifiers();
    }
    object->npp = npp;
    KavexOrvEEPluginLogger::printLogInfo("# PluginAllocate : finished");
    return object;
  });
}

void pluginDeallocate(NPObject* npobj) noexcept {
  atBrowserBoundary("pluginDeallocate", [&] {
    KavexOrvEEPluginLogger::printLogInfo("# PluginDeallocate : called");
    // The cast back to the full type is needed because NPObject has no virtual destructor; it
    // holds because objects of this class come from pluginAllocate.
    delete static_cast<PluginObject*>(npobj);
    KavexOrvEEPluginLogger::printLogInfo("# PluginDeallocate : finished");
  });
}

void pluginInvalidate(NPObject* /*npobj*/) noexcept {}

bool pluginHasMethod(NPObject* /*npobj*/, NPIdentifier name) noexcept {
  return atBrowserBoundary("pluginHasMethod", false, [&] {
    if (methodIndex(name) < NUM_METHOD_IDENTIFIERS) return true;
    NPUTF8* text = NPN_UTF8FromIdentifier(name);
    // An identifier that stands for an integer has no text. The null is kept apart because a
    // string_view cannot be built from a null pointer.
    const std::optional<std::string> shown =
        text != nullptr ? std::optional(KavexOrvEEPluginLogger::shownText(std::string_view(text)))
                        : std::nullopt;
    KavexOrvEEPluginLogger::printLogError(platform::format(
        "# PluginHasMethod finished, not found func name : %s", shown ? shown->c_str() : nullptr));
    // The browser allocated this text for the caller, so it goes back through the browser's own
    // function, after the line has been written.
    NPN_MemFree(text);
    return false;
  });
}

bool pluginInvoke(NPObject* /*npobj*/, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
                  NPVariant* result) noexcept {
  return atBrowserBoundary("pluginInvoke", false, [&] {
    const std::size_t index = methodIndex(name);
    if (index >= NUM_METHOD_IDENTIFIERS) {
      KavexOrvEEPluginLogger::printLogError("# PluginInvoke : Unknown method called");
      return false;
    }
    const Method& method = methods[index];
    // The count and the pointer are tested before args[0] is read. The logged number is only the
    // count: a call with two strings logs 2, and a call with the single number 5 logs 1, where the
    // type was wrong.
    if (method.wrongArgumentsLine != nullptr &&
        (argCount != 1 || args == nullptr || args[0].type != NPVariantType_String)) {
      KavexOrvEEPluginLogger::printLogError(platform::formatWithArguments(
          method.wrongArgumentsLine, std::array{platform::FormatArgument(argCount)}));
      return false;
    }
    // Each row writes through `result`, so without one the method does not run at all and has no
    // effect.
    if (result == nullptr) return false;
    return method.run(args, result);
  });
}

bool pluginInvokeDefault(NPObject*, const NPVariant*, std::uint32_t, NPVariant*) noexcept {
  return false;
}
bool pluginHasProperty(NPObject*, NPIdentifier) noexcept {
  return false;
}
bool pluginGetProperty(NPObject*, NPIdentifier, NPVariant*) noexcept {
  return false;
}
bool pluginSetProperty(NPObject*, NPIdentifier, const NPVariant*) noexcept {
  return false;
}

// The entries are matched by position. The three nulls at the end are removeProperty, enumerate
// and construct, which this object does not offer.
NPClass pluginClass = {
    NP_CLASS_STRUCT_VERSION_CTOR,
    pluginAllocate,
    pluginDeallocate,
    pluginInvalidate,
    pluginHasMethod,
    pluginInvoke,
    pluginInvokeDefault,
    pluginHasProperty,
    pluginGetProperty,
    pluginSetProperty,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

NPClass* getPluginClass() {
  return &pluginClass;
}

std::string variantToNSString(const NPVariant& variant) {
  std::string repaired;
  const std::string_view text = variantText(variant, repaired);
  // Equal pointers mean the text was repaired, and the string is moved out instead of copied. An
  // empty variant yields a null view, which takes the other branch and becomes an empty string.
  return text.data() == repaired.data() ? std::move(repaired) : std::string(text);
}

std::string_view variantText(const NPVariant& variant, std::string& repaired) {
  const NPString& string = variant.value.stringValue;
  if (string.UTF8Characters == nullptr || string.UTF8Length == 0) return {};
  std::string_view bytes(string.UTF8Characters, string.UTF8Length);
  if (platform::isAsciiWithoutZero(bytes)) return bytes;  // most page texts, in one pass
  // Without a zero byte, find returns npos and substr keeps everything; the five bytes "ab", zero,
  // "cd" become "ab". Cutting comes before the UTF-8 check, so bytes after the zero cannot cause a
  // repair.
  bytes = bytes.substr(0, bytes.find('\0'));
  if (platform::isValidUtf8(bytes)) return bytes;
  repaired = platform::validUtf8(bytes);
  return repaired;
}
