#pragma once
// The browser's functions by their place in the browser table, so a test can ask how often each was called.

#include <array>
#include <cstddef>
#include <string_view>

namespace kavex::test {

enum class BrowserFunction : std::size_t {
  geturl,
  posturl,
  requestread,
  newstream,
  write,
  destroystream,
  status,
  uagent,
  memalloc,
  memfree,
  memflush,
  reloadplugins,
  getJavaEnv,
  getJavaPeer,
  geturlnotify,
  posturlnotify,
  getvalue,
  setvalue,
  invalidaterect,
  invalidateregion,
  forceredraw,
  getstringidentifier,
  getstringidentifiers,
  getintidentifier,
  identifierisstring,
  utf8fromidentifier,
  intfromidentifier,
  createobject,
  retainobject,
  releaseobject,
  invoke,
  invokeDefault,
  evaluate,
  getproperty,
  setproperty,
  removeproperty,
  hasproperty,
  hasmethod,
  releasevariantvalue,
  setexception,
  pushpopupsenabledstate,
  poppopupsenabledstate,
  enumerate,
  pluginthreadasynccall,
  construct,
  getvalueforurl,
  setvalueforurl,
  getauthenticationinfo,
  scheduletimer,
  unscheduletimer,
  popupcontextmenu,
  convertpoint,
  handleevent,
  unfocusinstance,
  urlredirectresponse,
  initasyncsurface,
  finalizeasyncsurface,
  setcurrentasyncsurface,
  count
};

inline constexpr std::size_t kBrowserFunctionCount = static_cast<std::size_t>(BrowserFunction::count);

// The member's name in the table, e.g. "getstringidentifiers".
std::string_view browserFunctionName(BrowserFunction function);

}  // namespace kavex::test
