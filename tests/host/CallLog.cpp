/*
 * Counts browser calls and collects faults. `record` bumps an atomic counter and checks the
 * calling thread against the one that constructed the log; a mismatch goes to `recordFault`, which
 * appends under a mutex. Counts and faults can thus be read while other threads are still calling.
 */
#include "tests/host/CallLog.h"

#include <utility>

namespace kavex::test {

CallLog::CallLog() : pageThread_(std::this_thread::get_id()) {}

void CallLog::record(BrowserFunction function) {
  // Relaxed order is enough for a plain tally: the counter does not publish other data between
  // threads.
  counts_[static_cast<std::size_t>(function)].fetch_add(1, std::memory_order_relaxed);
  // Browsers allow only this one function off the page thread.
  if (function != BrowserFunction::pluginthreadasynccall && std::this_thread::get_id() != pageThread_)
    recordFault(std::string(browserFunctionName(function)) + " called off the page thread");
}

void CallLog::recordFault(std::string fault) {
  const std::lock_guard lock(faultsMutex_);
  faults_.push_back(std::move(fault));
}

std::size_t CallLog::count(BrowserFunction function) const {
  return counts_[static_cast<std::size_t>(function)].load(std::memory_order_relaxed);
}

std::vector<std::string> CallLog::faults() const {
  // The lock is held while the list is copied, so the caller gets a snapshot that later faults do
  // not change.
  const std::lock_guard lock(faultsMutex_);
  return faults_;
}

std::string_view browserFunctionName(BrowserFunction function) {
  // Looked up by position, so the order must match the enum. A surplus name fails to compile, but
  // a forgotten one leaves an empty string at the end.
  static constexpr std::array<std::string_view, kBrowserFunctionCount> kNames = {
      "geturl",
      "posturl",
      "requestread",
      "newstream",
      "write",
      "destroystream",
      "status",
      "uagent",
      "memalloc",
      "memfree",
      "memflush",
      "reloadplugins",
      "getJavaEnv",
      "getJavaPeer",
      "geturlnotify",
      "posturlnotify",
      "getvalue",
      "setvalue",
      "invalidaterect",
      "invalidateregion",
      "forceredraw",
      "getstringidentifier",
      "getstringidentifiers",
      "getintidentifier",
      "identifierisstring",
      "utf8fromidentifier",
      "intfromidentifier",
      "createobject",
      "retainobject",
      "releaseobject",
      "invoke",
      "invokeDefault",
      "evaluate",
      "getproperty",
      "setproperty",
      "removeproperty",
      "hasproperty",
      "hasmethod",
      "releasevariantvalue",
      "setexception",
      "pushpopupsenabledstate",
      "poppopupsenabledstate",
      "enumerate",
      "pluginthreadasynccall",
      "construct",
      "getvalueforurl",
      "setvalueforurl",
      "getauthenticationinfo",
      "scheduletimer",
      "unscheduletimer",
      "popupcontextmenu",
      "convertpoint",
      "handleevent",
      "unfocusinstance",
      "urlredirectresponse",
      "initasyncsurface",
      "finalizeasyncsurface",
      "setcurrentasyncsurface",
  };
  const auto index = static_cast<std::size_t>(function);
  // `count` and values beyond it have no name and give "?".
  return index < kNames.size() ? kNames[index] : "?";
}

}  // namespace kavex::test
