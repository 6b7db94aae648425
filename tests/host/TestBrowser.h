#pragma once
// Our NPAPI browser for tests. It loads a plug-in library the way a Linux browser does (NP_GetValue for the
// name and description and NP_GetMIMEDescription first, then NP_Initialize with a complete browser table of
// the chosen version and size), makes instances in one page, plays the page's calls, and counts references
// and browser memory so a test can check they balance. One browser at a time per process: the browser
// functions are plain C functions and reach it through TestBrowser::current(). Everything runs on the thread
// that loaded it, the page thread, whose loop is the GLib default main context.
//
//   auto browser = TestBrowser::load(path);             // throws std::runtime_error when it cannot
//   TestInstance& instance = browser->newInstance();     // NPP_New; see instance.newResult()
//   CallResult answer = instance.invoke("startParticipant", {stringVariant("{}")});
//   browser->page().waitForMessages(1);                  // runs the loop
//   browser->page().receivedTexts();                     // what "handleMessageFromParticipant" received
//   browser->shutdown();                                 // NPP_Destroy of every instance, NP_Shutdown
//   EXPECT_TRUE(browser->balance().balanced()) << browser->balance();

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Npapi.h"
#include "tests/host/BrowserFunction.h"
#include "tests/host/BrowserMemory.h"
#include "tests/host/BrowserObjects.h"
#include "tests/host/CallLog.h"
#include "tests/host/Page.h"
#include "tests/host/PluginLibrary.h"
#include "tests/host/ReferenceBalance.h"
#include "tests/host/ScriptValue.h"
#include "tests/host/TestInstance.h"

namespace kavex::test {

inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/602.1 (KHTML, like Gecko) NpapiTestHost/1.0 Version/10.0 "
    "Safari/602.1";

// A page origin that the built plug-in's own list (the developer's) allows.
inline constexpr const char* kDefaultDocumentOrigin = "http://127.0.0.1:8000";

struct BrowserOptions {
  std::uint16_t version = 26;           // the browser table's version field
  std::uint16_t size = 448;             // the browser table's bytes handed over (members past it are absent)
  std::uint16_t pluginTableSize = 160;  // the plug-in table's size field and bytes handed to NP_Initialize
  bool callGetEntryPoints = false;      // also call NP_GetEntryPoints after NP_Initialize
  std::optional<std::string> userAgent = kDefaultUserAgent;  // none: NPN_UserAgent answers null
  // NPNVdocumentOrigin's answer, in browser memory the plug-in frees; none: the browser has no such value.
  std::optional<std::string> documentOrigin = kDefaultDocumentOrigin;
  bool supportsCoreGraphics = false;  // NPNVsupportsCoreGraphicsBool: true, or an error as on Linux
  bool supportsCocoa = false;         // NPNVsupportsCocoaBool: likewise
  // Whether the browser gives back the reference of each NPP_GetValue(NPPVpluginScriptableNPObject) answer
  // (current browsers do; WebKit before 420 did not).
  bool releasesScriptableObject = true;
  bool unloadAtTeardown = true;  // dlclose when the browser goes; false keeps the library mapped
};

// One NPN_SetValue call: the variable and the value pointer as passed (models pass their number in it).
struct SetValueCall {
  NPP instance;
  NPPVariable variable;
  std::uintptr_t value;
};

class TestBrowser {
 public:
  static std::unique_ptr<TestBrowser> load(const std::string& path, BrowserOptions options = {});
  ~TestBrowser();  // shutdown(), then dlclose unless told not to
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  // The browser the browser functions reach, or null.
  static TestBrowser* current();

  // What the plug-in said before NP_Initialize (none where it failed or lacks the entry point).
  const std::optional<std::string>& pluginName() const { return pluginName_; }
  const std::optional<std::string>& pluginDescription() const { return pluginDescription_; }
  const std::optional<std::string>& mimeDescription() const { return mimeDescription_; }
  // The plug-in table as the plug-in filled it, members past the smaller of the two sizes left null.
  const NPPluginFuncs& pluginFunctions() const { return pluginFunctions_; }
  std::uint16_t pluginTableSizeReported() const { return pluginTableSizeReported_; }
  // The browser table as handed to the plug-in, for a test that plays a plug-in's calls itself.
  const NPNetscapeFuncs& browserTable() const {
    return *static_cast<const NPNetscapeFuncs*>(browserTable_.get());
  }

  // Options may change between calls (e.g. the user agent); the table's version and size are fixed at load.
  BrowserOptions& options() { return options_; }
  const BrowserOptions& options() const { return options_; }

  TestInstance& newInstance(InstanceOptions options = {});  // NPP_New; the browser keeps the instance
  Page& page() { return page_; }

  // NPP_Destroy of every live instance (the page first letting go of their objects, and of any it kept past
  // an earlier NPP_Destroy), then NP_Shutdown once. Instances stay readable. Also done at teardown. The
  // balance is final after it: before, the page's and the plug-in's own references still count.
  void shutdown();
  void unload();  // shutdown(), then dlclose
  bool isShutDown() const { return shutDown_; }

  // The page thread's loop (the GLib default main context).
  static bool runUntil(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  static void runFor(std::chrono::milliseconds duration);

  ReferenceBalance balance() const;
  std::size_t callCount(BrowserFunction function) const { return log_.count(function); }
  std::vector<std::string> faults() const { return log_.faults(); }
  const std::vector<SetValueCall>& setValueCalls() const { return setValueCalls_; }
  // How often the plug-in looked `name` up (NPN_GetStringIdentifier, or once per name of
  // NPN_GetStringIdentifiers).
  std::size_t identifierLookups(std::string_view name) const;
  // The identifier the browser gives `name`, as the plug-in would get it (not counted as a lookup).
  static NPIdentifier identifier(std::string_view name);

  // For the browser functions and the host's own parts.
  CallLog& log() { return log_; }
  BrowserMemory& memory() { return memory_; }
  BrowserObjects& objects() { return objects_; }
  bool isLiveInstance(NPP instance) const;
  void setInstanceLive(NPP instance, bool live);
  void recordSetValue(const SetValueCall& call) { setValueCalls_.push_back(call); }
  void recordLookup(std::string_view name);
  void freeBrowserMemory(void* block);           // NPN_MemFree's work; a foreign block is a fault
  void releaseVariantValue(NPVariant* variant);  // NPN_ReleaseVariantValue's work
  void scheduleAsyncCall(NPP instance, void (*function)(void*), void* userData);  // any thread

 private:
  TestBrowser(const std::string& path, BrowserOptions options);
  void runAsyncCall(std::uint64_t id);

  struct AsyncCall {
    NPP instance;
    void (*function)(void*);
    void* userData;
  };

  BrowserOptions options_;
  CallLog log_;
  BrowserMemory memory_;
  BrowserObjects objects_{log_};
  Page page_{objects_};
  PluginLibrary library_;
  std::optional<std::string> pluginName_;
  std::optional<std::string> pluginDescription_;
  std::optional<std::string> mimeDescription_;
  // The tables live in buffers of exactly the sizes handed over, so a member read or written past them is
  // caught by the sanitizers.
  std::unique_ptr<void, decltype(&std::free)> browserTable_{nullptr, &std::free};
  std::unique_ptr<void, decltype(&std::free)> pluginTable_{nullptr, &std::free};
  NPPluginFuncs pluginFunctions_{};
  std::uint16_t pluginTableSizeReported_ = 0;
  std::deque<std::unique_ptr<TestInstance>> instances_;
  std::vector<SetValueCall> setValueCalls_;
  std::unordered_map<std::string, std::size_t> lookups_;
  bool shutDown_ = false;

  mutable std::mutex asyncMutex_;  // guards what another thread's NPN_PluginThreadAsyncCall reads
  std::unordered_set<NPP> liveInstances_;
  std::map<std::uint64_t, AsyncCall> pendingCalls_;
};

}  // namespace kavex::test
