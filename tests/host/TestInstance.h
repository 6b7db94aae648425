#pragma once
// One embedding of the plug-in in the page: NPP_New when made, NPP_Destroy on request or at the browser's
// teardown, and the page's calls into the plug-in's scriptable object, made and cleaned up as a browser does
// (results read, then released with NPN_ReleaseVariantValue).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Npapi.h"
#include "tests/host/ObjectRef.h"
#include "tests/host/ScriptValue.h"

namespace kavex::test {

class TestBrowser;

struct InstanceOptions {
  std::string mimeType = "application/x-kavexpalisto-eeplugin";
  std::uint16_t mode = NP_EMBED;
  // The embed element's attributes, passed as argn/argv.
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"type", "application/x-kavexpalisto-eeplugin"}, {"width", "1"}, {"height", "1"}};
  bool setWindow = true;  // NPP_SetWindow after a successful NPP_New, as browsers do
};

// What a call into a scriptable object answered: whether it succeeded, and its result (read before the
// result variant was released).
struct CallResult {
  bool succeeded = false;
  ScriptValue value;
};
std::ostream& operator<<(std::ostream& out, const CallResult& result);

class TestInstance {
 public:
  TestInstance(TestBrowser& browser, InstanceOptions options);  // calls NPP_New
  ~TestInstance();  // destroys the instance if still live; the NPP stays valid until here
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  NPP npp() { return &npp_; }
  NPError newResult() const { return newResult_; }  // what NPP_New answered
  bool isLive() const { return live_; }             // NPP_New succeeded and NPP_Destroy not yet called

  // NPP_Destroy, after the page has let go of its reference to the scriptable object (as a page that is
  // unloaded does). Answers NPP_Destroy's result, or NPERR_INVALID_INSTANCE_ERROR when not live.
  NPError destroy();
  // NPP_Destroy while a script keeps the scriptable object, so it can still be called afterwards.
  NPError destroyKeepingScriptableObject();

  // The page lets go of its reference to the scriptable object (the browser does it for every instance at
  // shutdown); a later call finds no object.
  void dropScriptableObject() {
    scriptableObjectAsked_ = true;
    scriptableObject_.reset();
  }

  // NPP_GetValue(NPPVpluginScriptableNPObject), asked anew: the reference is the page's to give back when the
  // browser releases such answers (BrowserOptions::releasesScriptableObject), else borrowed.
  ObjectRef requestScriptableObject();
  // The object the page uses for its calls: asked for once, on first use, and kept.
  NPObject* scriptableObject();
  // The plug-in's NPP_GetValue / NPP_SetValue as they are; NPERR_INVALID_FUNCTABLE_ERROR when not present.
  NPError getValue(NPPVariable variable, void* value);
  NPError setValue(NPNVariable variable, void* value);

  bool hasMethod(std::string_view name);
  CallResult invoke(std::string_view name, const std::vector<ScriptValue>& arguments = {});
  // The same with an identifier and variants made beforehand, for a benchmark that times the plug-in alone.
  CallResult invoke(NPIdentifier name, const NPVariant* args, std::uint32_t argCount);
  bool hasProperty(std::string_view name);
  CallResult getProperty(std::string_view name);

  // The same on any object of the plug-in's (e.g. one it returned).
  static bool hasMethod(NPObject* object, std::string_view name);
  static CallResult invoke(NPObject* object, std::string_view name,
                           const std::vector<ScriptValue>& arguments);

 private:
  NPError callDestroy();

  TestBrowser& browser_;
  NPP_t npp_{};
  // What NPP_New was given stays valid for the instance's life: plug-ins may keep these pointers.
  std::string mimeType_;
  std::vector<std::string> attributeTexts_;
  std::vector<char*> argn_;
  std::vector<char*> argv_;
  NPWindow window_{};
  NPError newResult_ = NPERR_GENERIC_ERROR;
  bool live_ = false;
  bool scriptableObjectAsked_ = false;
  ObjectRef scriptableObject_;
};

}  // namespace kavex::test
