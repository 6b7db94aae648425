#pragma once
// The scriptable objects the browser knows, with their reference counts as NPAPI manages them: created with
// one reference, deallocated by their class (or freed) when the last one goes. An object the browser does
// not know (never created, or already gone) is never touched: using it is recorded as a fault.

#include <cstddef>
#include <unordered_map>

#include "Platform/Npapi.h"
#include "tests/host/CallLog.h"

namespace kavex::test {

class BrowserObjects {
 public:
  explicit BrowserObjects(CallLog& log) : log_(log) {}
  BrowserObjects(const BrowserObjects&) = delete;
  BrowserObjects& operator=(const BrowserObjects&) = delete;

  // NPN_CreateObject: the class's allocate (or malloc), then the class pointer and a count of one.
  NPObject* create(NPP npp, NPClass* objectClass);
  NPObject* retain(NPObject* object);
  void release(NPObject* object);

  // An object the page itself owns (the window): known, with the page's one reference, which only `forget`
  // gives up; not counted among the plug-in's references.
  void adoptPageObject(NPObject* object);
  void forget(NPObject* object);

  bool isLive(const NPObject* object) const { return live_.contains(object); }
  std::size_t liveCount() const { return live_.size(); }

  std::size_t creates() const { return creates_; }
  std::size_t retains() const { return retains_; }
  std::size_t releases() const { return releases_; }
  std::size_t deallocations() const { return deallocations_; }

 private:
  CallLog& log_;
  std::unordered_map<const NPObject*, bool> live_;  // object → owned by the page
  std::size_t creates_ = 0;
  std::size_t retains_ = 0;
  std::size_t releases_ = 0;
  std::size_t deallocations_ = 0;
};

}  // namespace kavex::test
