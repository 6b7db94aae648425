#pragma once
// The page that embeds the plug-in: its window object, whose function "handleMessageFromParticipant" records
// every call with copies of its arguments. The page can be set to give no window object, to have no such
// function, or to have one that fails.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Npapi.h"
#include "tests/host/ScriptValue.h"

namespace kavex::test {

class BrowserObjects;

// One call of the page's function: the instance whose NPN_Invoke made it (null when the plug-in called the
// window's class directly), and the arguments as the page received them.
struct PageCall {
  NPP instance = nullptr;
  std::vector<ScriptValue> arguments;
};

class Page {
 public:
  static constexpr const char* kHandlerName = "handleMessageFromParticipant";
  enum class Handler { records, missing, fails };

  explicit Page(BrowserObjects& objects);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  NPObject* windowObject() const;

  // Whether NPN_GetValue(NPNVWindowNPObject) gives the window (true) or fails.
  void setWindowAvailable(bool available) { windowAvailable_ = available; }
  bool windowAvailable() const { return windowAvailable_; }
  // records: the call is recorded and succeeds; missing: no such function; fails: recorded, then fails.
  void setHandler(Handler handler) { handler_ = handler; }

  const std::vector<PageCall>& receivedMessages() const { return received_; }
  // Each call's text when it had exactly one string argument, else its arguments printed, e.g. "(int 3)".
  std::vector<std::string> receivedTexts() const;
  void clearReceivedMessages() { received_.clear(); }
  // Also told of every recorded call, e.g. by a benchmark that waits for one reply.
  void setListener(std::function<void(const PageCall&)> listener) { listener_ = std::move(listener); }

  // Runs the page's loop until `count` calls in all were received or `timeout` passed.
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The window's operations; `instance` is the NPN_Invoke caller's.
  bool hasMethod(NPIdentifier name) const;
  bool invoke(NPP instance, NPIdentifier name, const NPVariant* args, std::uint32_t argCount,
              NPVariant* result);

 private:
  bool isHandler(NPIdentifier name) const;

  BrowserObjects& objects_;
  NPObject* window_;  // a WindowObject (Page.cpp) that points back here
  bool windowAvailable_ = true;
  Handler handler_ = Handler::records;
  std::vector<PageCall> received_;
  std::function<void(const PageCall&)> listener_;
};

}  // namespace kavex::test
