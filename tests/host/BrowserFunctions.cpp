/*
 * Answers a plug-in's calls into the browser with plain functions that look up the current
 * TestBrowser at each call, so the table itself holds no state. Calls pass through enter, which
 * counts them and turns an exception into a recorded fault and a fallback answer; scripting calls
 * also pass through script, which checks the instance and the object before the object's class is
 * used. Entries with no behaviour of their own use stub or stubVoid. Memory, objects, page and
 * options are reached through the browser, while identifiers come from one process-wide table.
 * Without a current TestBrowser a call has no effect and is not counted.
 */
#include "tests/host/BrowserFunctions.h"

#include <climits>
#include <cstring>
#include <string>

#include "tests/host/IdentifierTable.h"
#include "tests/host/TestBrowser.h"

namespace kavex::test {
namespace {

using F = BrowserFunction;

// Counts the call on the current browser and runs `body` with it; no browser, or an exception, gives
// `fallback`. Nothing leaves towards the plug-in but the answer.
template <typename Result, typename Body>
Result enter(F function, Result fallback, Body body) noexcept {
  TestBrowser* browser = TestBrowser::current();
  if (browser == nullptr) return fallback;
  try {
    // Counting comes before the body, so a call that is then refused for its arguments, or whose
    // body throws, still shows in the count.
    browser->log().record(function);
    return body(*browser);
  } catch (const std::exception& error) {
    // The exception stops here because the caller is plug-in code behind a C function pointer; the
    // test learns of it from the recorded fault, the plug-in only from the fallback.
    browser->log().recordFault(std::string(browserFunctionName(function)) + " failed: " + error.what());
  } catch (...) {
    browser->log().recordFault(std::string(browserFunctionName(function)) + " failed");
  }
  return fallback;
}

template <typename Body>
void enterVoid(F function, Body body) noexcept {
  // enter has to return something, so the body is wrapped to yield a 0 that is dropped here.
  enter(function, 0, [&](TestBrowser& browser) {
    body(browser);
    return 0;
  });
}

// The answer serves as the fallback too, so the plug-in gets the same value with or without a
// current browser; only the count differs.
template <typename Result>
Result stub(F function, Result answer) noexcept {
  return enter(function, answer, [&](TestBrowser&) { return answer; });
}

void stubVoid(F function) noexcept {
  enterVoid(function, [](TestBrowser&) {});
}

// The text in `what` brings its own leading space: getvalue with " for an instance that is not
// live" reads "getvalue for an instance that is not live".
std::string faultText(F function, const char* what) {
  return std::string(browserFunctionName(function)) + what;
}

// An instance the plug-in names must be live; a destroyed one is a fault (nothing may reach it any more),
// null an ordinary failure.
bool instanceUsable(TestBrowser& browser, F function, NPP instance) {
  if (instance == nullptr) return false;
  if (browser.isLiveInstance(instance)) return true;
  browser.log().recordFault(faultText(function, " for an instance that is not live"));
  return false;
}

// The object a scripting call names: one the browser knows, with a class.
NPClass* objectClass(TestBrowser& browser, F function, NPObject* object) {
  if (object == nullptr) return nullptr;
  // The lookup goes by address alone and must come before `_class` is read: an object that is
  // already gone may have had its memory freed. Null was turned away above without a fault.
  if (!browser.objects().isLive(object)) {
    browser.log().recordFault(faultText(function, " on an object the browser does not know"));
    return nullptr;
  }
  return object->_class;
}

// Clears the pointer along with the type, so a caller that reads the value after a refused call
// finds null, not leftover bytes. A null slot is accepted because calls without a result, such as
// setProperty, pass none.
void setVoid(NPVariant* result) {
  if (result != nullptr) {
    result->type = NPVariantType_Void;
    result->value.objectValue = nullptr;
  }
}

// ---- Memory, user agent, values

const char* userAgent(NPP instance) {
  // Stricter checks would refuse here, but a dead instance is only recorded as a fault and still
  // gets the answer. A null instance is allowed and leaves no fault.
  return enter(F::uagent, static_cast<const char*>(nullptr), [&](TestBrowser& browser) -> const char* {
    if (instance != nullptr && !browser.isLiveInstance(instance))
      browser.log().recordFault("uagent for an instance that is not live");
    const auto& agent = browser.options().userAgent;
    // Points into the option's own string, not into a block from the browser's memory, so the
    // plug-in must not pass it to memfree. An unset option answers null.
    return agent ? agent->c_str() : nullptr;
  });
}

// The block is entered in the current browser's accounts, so it has to be given back through
// memfree while that same browser is current. A size of 0 still yields a block; null means the
// allocation failed.
void* memAlloc(std::uint32_t size) {
  return enter(F::memalloc, static_cast<void*>(nullptr),
               [&](TestBrowser& browser) { return browser.memory().allocate(size); });
}

void memFree(void* block) {
  enterVoid(F::memfree, [&](TestBrowser& browser) { browser.freeBrowserMemory(block); });
}

// The answer written as its own type, which is what the caller's variable holds.
template <typename T>
void writeValue(void* value, T answer) {
  *static_cast<T*>(value) = answer;
}

// What `value` points to depends on the variable: an object pointer, a string pointer, an NPBool
// or a 32-bit integer. writeValue takes its type from the argument, so the literal's type sets how
// many bytes are written; a plain 1 in place of NPBool{1} would write a whole int over a one-byte
// variable. On an error nothing is written.
NPError getValue(NPP instance, NPNVariable variable, void* value) {
  return enter(F::getvalue, NPERR_GENERIC_ERROR, [&](TestBrowser& browser) -> NPError {
    if (value == nullptr) return NPERR_INVALID_PARAM;
    const BrowserOptions& options = browser.options();
    switch (variable) {
      case NPNVWindowNPObject: {
        // Only the window and the document origin need a live instance. The cases further down
        // never look at it, so they can be asked with a null one.
        if (!instanceUsable(browser, F::getvalue, instance)) return NPERR_INVALID_INSTANCE_ERROR;
        if (!browser.page().windowAvailable()) return NPERR_GENERIC_ERROR;
        // The caller owns the reference it is given and releases it.
        writeValue(value, browser.objects().retain(browser.page().windowObject()));
        return NPERR_NO_ERROR;
      }
      case NPNVdocumentOrigin: {
        if (!instanceUsable(browser, F::getvalue, instance)) return NPERR_INVALID_INSTANCE_ERROR;
        // An unset origin is an error, whereas an origin set to an empty text succeeds with a
        // one-byte block holding just the terminator.
        if (!options.documentOrigin) return NPERR_GENERIC_ERROR;
        const std::string& origin = *options.documentOrigin;
        // The plug-in gets a copy of its own and must return it with memfree, or it stays among
        // the outstanding blocks. The extra byte is for the terminator: a 3-character origin takes
        // 4 bytes.
        auto* copy =
            static_cast<char*>(browser.memory().allocate(static_cast<std::uint32_t>(origin.size() + 1)));
        if (copy == nullptr) return NPERR_OUT_OF_MEMORY_ERROR;
        std::memcpy(copy, origin.c_str(), origin.size() + 1);
        writeValue(value, copy);
        return NPERR_NO_ERROR;
      }
      case NPNVsupportsCoreGraphicsBool:
        // Missing support is reported as an error, not as a false value, so the plug-in's variable
        // keeps what it held before.
        if (!options.supportsCoreGraphics) return NPERR_GENERIC_ERROR;
        writeValue(value, NPBool{1});
        return NPERR_NO_ERROR;
      case NPNVsupportsCocoaBool:
        if (!options.supportsCocoa) return NPERR_GENERIC_ERROR;
        writeValue(value, NPBool{1});
        return NPERR_NO_ERROR;
      case NPNVjavascriptEnabledBool:
      case NPNVSupportsXEmbedBool:
      case NPNVSupportsWindowless:
        writeValue(value, NPBool{1});
        return NPERR_NO_ERROR;
      case NPNVprivateModeBool:
        writeValue(value, NPBool{0});
        return NPERR_NO_ERROR;
      case NPNVToolkit:
        writeValue(value, std::int32_t{2});  // GTK 2, as Linux browsers answer
        return NPERR_NO_ERROR;
      default:
        return NPERR_GENERIC_ERROR;
    }
  });
}

NPError setValue(NPP instance, NPPVariable variable, void* value) {
  return enter(F::setvalue, NPERR_GENERIC_ERROR, [&](TestBrowser& browser) -> NPError {
    // Recorded before it is judged, so a test also sees the requests that are refused below. The
    // value is kept as a number because NPAPI passes some settings in the pointer itself; it must
    // not be dereferenced. The instance is not checked.
    browser.recordSetValue({instance, variable, reinterpret_cast<std::uintptr_t>(value)});
    const BrowserOptions& options = browser.options();
    switch (variable) {
      case NPPVpluginWindowBool:
      case NPPVpluginTransparentBool:
        return NPERR_NO_ERROR;
      // Acceptance depends on the browser option alone; which drawing model was asked for is not
      // examined here, only recorded above.
      case NPPVpluginDrawingModel:
        return options.supportsCoreGraphics ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
      case NPPVpluginEventModel:
        return options.supportsCocoa ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
      default:
        return NPERR_GENERIC_ERROR;
    }
  });
}

// ---- Identifiers

NPIdentifier getStringIdentifier(const NPUTF8* name) {
  return enter(F::getstringidentifier, NPIdentifier{nullptr}, [&](TestBrowser& browser) -> NPIdentifier {
    if (name == nullptr) return nullptr;
    // The lookup is noted per browser while the identifier is interned per process, so a test sees
    // the request even when an earlier browser already had the name interned.
    browser.recordLookup(name);
    return IdentifierTable::process().stringIdentifier(name);
  });
}

// Answers position by position, and a null name does not stop the rest: for "a", null, "b" the
// result is an identifier, null, an identifier. A count of zero or less writes nothing.
void getStringIdentifiers(const NPUTF8** names, std::int32_t nameCount, NPIdentifier* identifiers) {
  enterVoid(F::getstringidentifiers, [&](TestBrowser& browser) {
    if (names == nullptr || identifiers == nullptr) return;
    for (std::int32_t i = 0; i < nameCount; ++i) {
      // Set first so that the slot is null both for a null name and when the lookup below throws;
      // in that case the slots after it stay unwritten.
      identifiers[i] = nullptr;
      if (names[i] == nullptr) continue;
      browser.recordLookup(names[i]);
      identifiers[i] = IdentifierTable::process().stringIdentifier(names[i]);
    }
  });
}

NPIdentifier getIntIdentifier(std::int32_t number) {
  return enter(F::getintidentifier, NPIdentifier{nullptr},
               [&](TestBrowser&) { return IdentifierTable::process().intIdentifier(number); });
}

// Looks the pointer up in the set of issued identifiers without following it. Null gets no
// exemption here, unlike a null instance or object, which is refused without a fault.
bool knownIdentifier(TestBrowser& browser, F function, NPIdentifier identifier) {
  if (IdentifierTable::process().isKnown(identifier)) return true;
  browser.log().recordFault(faultText(function, " of an identifier the browser never gave"));
  return false;
}

bool identifierIsString(NPIdentifier identifier) {
  return enter(F::identifierisstring, false, [&](TestBrowser& browser) {
    // The order matters, as name() expects a known identifier. False can mean an integer
    // identifier or an unknown one; only the unknown one leaves a fault.
    return knownIdentifier(browser, F::identifierisstring, identifier) &&
           IdentifierTable::process().name(identifier).has_value();
  });
}

NPUTF8* utf8FromIdentifier(NPIdentifier identifier) {
  return enter(F::utf8fromidentifier, static_cast<NPUTF8*>(nullptr), [&](TestBrowser& browser) -> NPUTF8* {
    if (!knownIdentifier(browser, F::utf8fromidentifier, identifier)) return nullptr;
    const std::optional<std::string> name = IdentifierTable::process().name(identifier);
    // An integer identifier has no name and answers null without a fault.
    if (!name) return nullptr;
    // A copy the caller must release with memfree, sized with its terminator: "play" takes 5
    // bytes. If the allocation fails, the null is passed on.
    auto* text =
        static_cast<NPUTF8*>(browser.memory().allocate(static_cast<std::uint32_t>(name->size() + 1)));
    if (text != nullptr) std::memcpy(text, name->c_str(), name->size() + 1);
    return text;
  });
}

// INT_MIN stands for every failure: no browser, an unknown identifier, or one that is a string. An
// integer identifier for INT_MIN itself looks the same to the caller, so only the fault log tells
// an unknown identifier apart.
std::int32_t intFromIdentifier(NPIdentifier identifier) {
  return enter(F::intfromidentifier, std::int32_t{INT_MIN}, [&](TestBrowser& browser) -> std::int32_t {
    if (!knownIdentifier(browser, F::intfromidentifier, identifier)) return INT_MIN;
    return IdentifierTable::process().number(identifier).value_or(INT_MIN);
  });
}

// ---- Objects

NPObject* createObject(NPP instance, NPClass* aClass) {
  // As with uagent, a dead instance is recorded but does not stop the creation, and a null
  // instance passes without a fault. The caller owns the one reference the new object starts with.
  return enter(F::createobject, static_cast<NPObject*>(nullptr), [&](TestBrowser& browser) -> NPObject* {
    if (instance != nullptr && !browser.isLiveInstance(instance))
      browser.log().recordFault("createobject for an instance that is not live");
    return browser.objects().create(instance, aClass);
  });
}

// With no current browser the same pointer comes back but no reference has been taken.
NPObject* retainObject(NPObject* object) {
  return enter(F::retainobject, object,
               [&](TestBrowser& browser) { return browser.objects().retain(object); });
}

// Dropping the last reference runs the class's own deallocation, so plug-in code may run, and call
// back into this table, before this returns.
void releaseObject(NPObject* object) {
  enterVoid(F::releaseobject, [&](TestBrowser& browser) { browser.objects().release(object); });
}

void releaseVariantValue(NPVariant* variant) {
  enterVoid(F::releasevariantvalue, [&](TestBrowser& browser) { browser.releaseVariantValue(variant); });
}

// A scripting call on `object` for `instance`: the result slot starts void; an unusable instance or object,
// or a class without the operation, answers false.
template <typename Call>
bool script(F function, NPP instance, NPObject* object, NPVariant* result, Call call) {
  return enter(function, false, [&](TestBrowser& browser) {
    // Cleared before the checks, so each refusal below leaves a readable void result.
    setVoid(result);
    // The instance is judged first and ends the call, so a dead instance with an unknown object
    // records one fault, not two. A null instance is refused silently even when the object is
    // good.
    if (!instanceUsable(browser, function, instance)) return false;
    NPClass* aClass = objectClass(browser, function, object);
    return aClass != nullptr && call(browser, *aClass);
  });
}

bool invoke(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
            NPVariant* result) {
  return script(F::invoke, instance, object, result, [&](TestBrowser& browser, NPClass& aClass) {
    if (result == nullptr) return false;
    // The window belongs to the page, so its methods are answered there and not through its class
    // pointers. Other objects go straight to the class function, and a class without one answers
    // false.
    if (object == browser.page().windowObject())
      return browser.page().invoke(instance, name, args, argCount, result);
    return aClass.invoke != nullptr && aClass.invoke(object, name, args, argCount, result);
  });
}

// The window gets no special route here: its class is asked like that of any other object.
bool invokeDefault(NPP instance, NPObject* object, const NPVariant* args, std::uint32_t argCount,
                   NPVariant* result) {
  return script(F::invokeDefault, instance, object, result, [&](TestBrowser&, NPClass& aClass) {
    return result != nullptr && aClass.invokeDefault != nullptr &&
           aClass.invokeDefault(object, args, argCount, result);
  });
}

// Goes through script although the answer is fixed, so the result is still set to void and a dead
// instance or unknown object is still recorded.
bool evaluate(NPP instance, NPObject* object, NPString*, NPVariant* result) {
  // The page runs no script text.
  return script(F::evaluate, instance, object, result, [](TestBrowser&, NPClass&) { return false; });
}

bool getProperty(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result) {
  return script(F::getproperty, instance, object, result, [&](TestBrowser&, NPClass& aClass) {
    return result != nullptr && aClass.getProperty != nullptr && aClass.getProperty(object, name, result);
  });
}

bool setProperty(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* value) {
  // There is no result slot to clear, hence the null; script accepts it.
  return script(F::setproperty, instance, object, nullptr, [&](TestBrowser&, NPClass& aClass) {
    return value != nullptr && aClass.setProperty != nullptr && aClass.setProperty(object, name, value);
  });
}

bool removeProperty(NPP instance, NPObject* object, NPIdentifier name) {
  return script(F::removeproperty, instance, object, nullptr, [&](TestBrowser&, NPClass& aClass) {
    return aClass.removeProperty != nullptr && aClass.removeProperty(object, name);
  });
}

bool hasProperty(NPP instance, NPObject* object, NPIdentifier name) {
  return script(F::hasproperty, instance, object, nullptr, [&](TestBrowser&, NPClass& aClass) {
    return aClass.hasProperty != nullptr && aClass.hasProperty(object, name);
  });
}

// False covers several cases: the class says no, it has no such function, or the instance or
// object was refused. Only a dead instance or an unknown object also leaves a fault.
bool hasMethod(NPP instance, NPObject* object, NPIdentifier name) {
  return script(F::hasmethod, instance, object, nullptr, [&](TestBrowser&, NPClass& aClass) {
    return aClass.hasMethod != nullptr && aClass.hasMethod(object, name);
  });
}

// enumerate and construct exist in classes of structure version 2 and later.
bool enumerate(NPP instance, NPObject* object, NPIdentifier** identifiers, std::uint32_t* count) {
  return script(F::enumerate, instance, object, nullptr, [&](TestBrowser&, NPClass& aClass) {
    // The version is tested before the `enumerate` pointer is read, because an older class
    // structure may end before that member and the read would run past it.
    return identifiers != nullptr && count != nullptr && aClass.structVersion >= 2 &&
           aClass.enumerate != nullptr && aClass.enumerate(object, identifiers, count);
  });
}

bool construct(NPP instance, NPObject* object, const NPVariant* args, std::uint32_t argCount,
               NPVariant* result) {
  return script(F::construct, instance, object, result, [&](TestBrowser&, NPClass& aClass) {
    return result != nullptr && aClass.structVersion >= 2 && aClass.construct != nullptr &&
           aClass.construct(object, args, argCount, result);
  });
}

// The object and the message are dropped; a test can see only that the call was made, by its
// count.
void setException(NPObject*, const NPUTF8*) {
  stubVoid(F::setexception);
}

// NPAPI lets a plug-in make this call from other threads, so nothing that belongs to the page
// thread should be added here. The function is not run at this point; it is handed on with its
// instance, which is not checked here.
void pluginThreadAsyncCall(NPP instance, void (*function)(void*), void* userData) {
  enterVoid(F::pluginthreadasynccall,
            [&](TestBrowser& browser) { browser.scheduleAsyncCall(instance, function, userData); });
}

}  // namespace

// Each entry must match its member's signature exactly, since a lambda without captures converts
// to a function pointer only with the same return type. That is why the stubs spell out answers
// such as std::uint32_t{0} or NPBool{0} where a plain 0 would give int. A new member also needs
// its BrowserFunction value, which selects its counter.
NPNetscapeFuncs BrowserFunctions::completeTable() {
  NPNetscapeFuncs table{};
  // Covers the whole structure. A caller that wants to pose as a browser with a shorter table
  // lowers this in its own copy.
  table.size = sizeof table;
  table.version = NP_VERSION_MINOR;
  table.geturl = [](NPP, const char*, const char*) { return stub(F::geturl, NPERR_GENERIC_ERROR); };
  table.posturl = [](NPP, const char*, const char*, std::uint32_t, const char*, NPBool) {
    return stub(F::posturl, NPERR_GENERIC_ERROR);
  };
  table.requestread = [](NPStream*, NPByteRange*) { return stub(F::requestread, NPERR_GENERIC_ERROR); };
  // The stream pointer is not written, so the plug-in has to go by the error and not read it.
  table.newstream = [](NPP, NPMIMEType, const char*, NPStream**) {
    return stub(F::newstream, NPERR_GENERIC_ERROR);
  };
  table.write = [](NPP, NPStream*, std::int32_t, void*) { return stub(F::write, std::int32_t{-1}); };
  table.destroystream = [](NPP, NPStream*, NPReason) { return stub(F::destroystream, NPERR_GENERIC_ERROR); };
  table.status = [](NPP, const char*) { stubVoid(F::status); };
  table.uagent = userAgent;
  table.memalloc = memAlloc;
  table.memfree = memFree;
  table.memflush = [](std::uint32_t) { return stub(F::memflush, std::uint32_t{0}); };
  table.reloadplugins = [](NPBool) { stubVoid(F::reloadplugins); };
  table.getJavaEnv = [] { return stub(F::getJavaEnv, static_cast<void*>(nullptr)); };
  table.getJavaPeer = [](NPP) { return stub(F::getJavaPeer, static_cast<void*>(nullptr)); };
  // The notify data is ignored along with the request: the stub starts no load that could report
  // back with it.
  table.geturlnotify = [](NPP, const char*, const char*, void*) {
    return stub(F::geturlnotify, NPERR_GENERIC_ERROR);
  };
  table.posturlnotify = [](NPP, const char*, const char*, std::uint32_t, const char*, NPBool, void*) {
    return stub(F::posturlnotify, NPERR_GENERIC_ERROR);
  };
  table.getvalue = getValue;
  table.setvalue = setValue;
  table.invalidaterect = [](NPP, NPRect*) { stubVoid(F::invalidaterect); };
  table.invalidateregion = [](NPP, NPRegion) { stubVoid(F::invalidateregion); };
  table.forceredraw = [](NPP) { stubVoid(F::forceredraw); };
  table.getstringidentifier = getStringIdentifier;
  table.getstringidentifiers = getStringIdentifiers;
  table.getintidentifier = getIntIdentifier;
  table.identifierisstring = identifierIsString;
  table.utf8fromidentifier = utf8FromIdentifier;
  table.intfromidentifier = intFromIdentifier;
  table.createobject = createObject;
  table.retainobject = retainObject;
  table.releaseobject = releaseObject;
  table.invoke = invoke;
  table.invokeDefault = invokeDefault;
  table.evaluate = evaluate;
  table.getproperty = getProperty;
  table.setproperty = setProperty;
  table.removeproperty = removeProperty;
  table.hasproperty = hasProperty;
  table.hasmethod = hasMethod;
  table.releasevariantvalue = releaseVariantValue;
  table.setexception = setException;
  table.pushpopupsenabledstate = [](NPP, NPBool) { stubVoid(F::pushpopupsenabledstate); };
  table.poppopupsenabledstate = [](NPP) { stubVoid(F::poppopupsenabledstate); };
  table.enumerate = enumerate;
  table.pluginthreadasynccall = pluginThreadAsyncCall;
  table.construct = construct;
  table.getvalueforurl = [](NPP, NPNURLVariable, const char*, char**, std::uint32_t*) {
    return stub(F::getvalueforurl, NPERR_GENERIC_ERROR);
  };
  table.setvalueforurl = [](NPP, NPNURLVariable, const char*, const char*, std::uint32_t) {
    return stub(F::setvalueforurl, NPERR_GENERIC_ERROR);
  };
  // None of the four output pointers is touched, so the plug-in receives no name, password or
  // lengths to free or read.
  table.getauthenticationinfo = [](NPP, const char*, const char*, std::int32_t, const char*, const char*,
                                   char**, std::uint32_t*, char**, std::uint32_t*) {
    return stub(F::getauthenticationinfo, NPERR_GENERIC_ERROR);
  };
  // The callback is discarded and never called. The answer 0 goes with unscheduletimer below,
  // which has nothing to cancel and just counts.
  table.scheduletimer = [](NPP, std::uint32_t, NPBool, void (*)(NPP, std::uint32_t)) {
    return stub(F::scheduletimer, std::uint32_t{0});
  };
  table.unscheduletimer = [](NPP, std::uint32_t) { stubVoid(F::unscheduletimer); };
  table.popupcontextmenu = [](NPP, NPMenu*) { return stub(F::popupcontextmenu, NPERR_GENERIC_ERROR); };
  // Answers false without writing the two destination coordinates.
  table.convertpoint = [](NPP, double, double, NPCoordinateSpace, double*, double*, NPCoordinateSpace) {
    return stub(F::convertpoint, NPBool{0});
  };
  table.handleevent = [](NPP, void*, NPBool) { return stub(F::handleevent, NPBool{0}); };
  table.unfocusinstance = [](NPP, NPFocusDirection) { return stub(F::unfocusinstance, NPBool{0}); };
  table.urlredirectresponse = [](NPP, void*, NPBool) { stubVoid(F::urlredirectresponse); };
  table.initasyncsurface = [](NPP, NPSize*, NPImageFormat, void*, NPAsyncSurface*) {
    return stub(F::initasyncsurface, NPERR_GENERIC_ERROR);
  };
  table.finalizeasyncsurface = [](NPP, NPAsyncSurface*) {
    return stub(F::finalizeasyncsurface, NPERR_GENERIC_ERROR);
  };
  table.setcurrentasyncsurface = [](NPP, NPAsyncSurface*, NPRect*) { stubVoid(F::setcurrentasyncsurface); };
  return table;
}

}  // namespace kavex::test
