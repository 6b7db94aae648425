/*
 * Plays the page's window as an NPObject whose class callbacks lead back to the Page. A call
 * arrives through invoke(), either with the calling instance or, from the window's class, with
 * null; it is checked by name, copied into received_ and passed to the listener. Tests then read
 * the calls back, or run the loop until enough of them have come.
 */
#include "tests/host/Page.h"

#include <sstream>

#include "Platform/RunLoop.h"
#include "tests/host/BrowserObjects.h"
#include "tests/host/IdentifierTable.h"

namespace kavex::test {

namespace {

// The header must stay the first member: pageOf() casts the NPObject pointer straight to a
// WindowObject.
struct WindowObject {
  NPObject header;
  Page* page;
};

Page& pageOf(NPObject* object) {
  return *reinterpret_cast<WindowObject*>(object)->page;
}

// The window's class: a plug-in that calls it directly (not through NPN_Invoke) reaches the page too.
NPClass windowClass = {
    NP_CLASS_STRUCT_VERSION,
    nullptr,
    nullptr,
    nullptr,
    [](NPObject* object, NPIdentifier name) { return pageOf(object).hasMethod(name); },
    [](NPObject* object, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
       NPVariant* result) { return pageOf(object).invoke(nullptr, name, args, argCount, result); },
    [](NPObject*, const NPVariant*, std::uint32_t, NPVariant*) { return false; },
    [](NPObject* object, NPIdentifier name) { return pageOf(object).hasMethod(name); },
    [](NPObject*, NPIdentifier, NPVariant*) { return false; },
    [](NPObject*, NPIdentifier, const NPVariant*) { return false; },
    [](NPObject*, NPIdentifier) { return false; },
    nullptr,
    nullptr,
};

}  // namespace

Page::Page(BrowserObjects& objects)
    : objects_(objects), window_(&(new WindowObject{{&windowClass, 1}, this})->header) {
  objects_.adoptPageObject(window_);
}

Page::~Page() {
  // Forgotten first, while the object still exists; objects_ must therefore outlive the page.
  objects_.forget(window_);
  delete reinterpret_cast<WindowObject*>(window_);
}

NPObject* Page::windowObject() const {
  return window_;
}

std::vector<std::string> Page::receivedTexts() const {
  std::vector<std::string> texts;
  texts.reserve(received_.size());
  for (const PageCall& call : received_) {
    if (call.arguments.size() == 1 && call.arguments[0].asString()) {
      texts.push_back(*call.arguments[0].asString());
      continue;
    }
    std::ostringstream printed;
    printed << '(';
    // Arguments int 3 and bool true give "(int 3, bool true)", and a call without arguments gives
    // "()".
    for (std::size_t i = 0; i < call.arguments.size(); ++i) printed << (i ? ", " : "") << call.arguments[i];
    printed << ')';
    texts.push_back(printed.str());
  }
  return texts;
}

bool Page::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
  return platform::RunLoop::runUntil([&] { return received_.size() >= count; }, timeout);
}

bool Page::isHandler(NPIdentifier name) const {
  // Looked up once: interned identifiers stay the same for the life of the process, so every page
  // can share it.
  static const NPIdentifier handler = IdentifierTable::process().stringIdentifier(kHandlerName);
  return name == handler && handler_ != Handler::missing;
}

bool Page::hasMethod(NPIdentifier name) const {
  return isHandler(name);
}

bool Page::invoke(NPP instance, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
                  NPVariant* result) {
  // Set before the checks, so a refused or failing call also leaves a readable void result.
  if (result != nullptr) result->type = NPVariantType_Void;
  if (!isHandler(name)) return false;
  PageCall call{instance, {}};
  if (args != nullptr) {
    call.arguments.reserve(argCount);
    for (std::uint32_t i = 0; i < argCount; ++i) call.arguments.push_back(ScriptValue::fromVariant(args[i]));
  }
  received_.push_back(std::move(call));
  if (listener_) listener_(received_.back());
  return handler_ == Handler::records;
}

}  // namespace kavex::test
