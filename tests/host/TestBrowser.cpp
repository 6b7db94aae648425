/*
 * Loads one plug-in library, claims the single browser slot of the process and carries the library
 * through its NPAPI life. The constructor asks for the texts, calls NP_Initialize with tables of
 * the chosen sizes and keeps the plug-in's functions; instances are then added until shutdown()
 * destroys the live ones and calls NP_Shutdown. What the log, memory and object parts counted is
 * gathered by balance(). Async calls wait in pendingCalls_ under asyncMutex_ until the run loop
 * finds them again by id through current().
 */
#include "tests/host/TestBrowser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "Platform/RunLoop.h"
#include "tests/host/BrowserFunctions.h"
#include "tests/host/IdentifierTable.h"

namespace kavex::test {
namespace {

// The browser the C browser functions reach: they carry no context of their own.
std::atomic<TestBrowser*> currentBrowser{nullptr};

// Async calls are told apart across browsers, so a call posted by a browser that is gone never runs.
std::atomic<std::uint64_t> nextAsyncCallId{1};

std::optional<std::string> pluginText(PluginLibrary::GetValueFunction getValue, NPPVariable variable) {
  if (getValue == nullptr) return std::nullopt;
  // Starts null and is checked as well as the error code, since a plug-in may report success
  // without writing it. The text is copied, so it outlives the library.
  char* text = nullptr;
  if (getValue(nullptr, variable, static_cast<void*>(&text)) != NPERR_NO_ERROR || text == nullptr)
    return std::nullopt;
  return std::string(text);
}

// A zeroed buffer of `size` bytes, at least the table's size and version fields.
std::unique_ptr<void, decltype(&std::free)> tableBuffer(std::size_t size) {
  void* buffer = std::calloc(std::max<std::size_t>(size, 4), 1);
  if (buffer == nullptr) throw std::bad_alloc();
  return {buffer, &std::free};
}

}  // namespace

std::unique_ptr<TestBrowser> TestBrowser::load(const std::string& path, BrowserOptions options) {
  return std::unique_ptr<TestBrowser>(new TestBrowser(path, std::move(options)));
}

TestBrowser::TestBrowser(const std::string& path, BrowserOptions options)
    : options_(std::move(options)), library_(path) {
  TestBrowser* none = nullptr;
  // Stands outside the try block: when another browser holds the slot, the catch must not clear
  // it.
  if (!currentBrowser.compare_exchange_strong(none, this))
    throw std::logic_error("one test browser at a time per process");
  try {
    pluginName_ = pluginText(library_.getValue, NPPVpluginNameString);
    pluginDescription_ = pluginText(library_.getValue, NPPVpluginDescriptionString);
    if (library_.getMIMEDescription != nullptr) {
      if (const char* description = library_.getMIMEDescription(); description != nullptr)
        mimeDescription_ = description;
    }
    if (library_.initialize == nullptr) throw std::runtime_error(path + " has no NP_Initialize");

    NPNetscapeFuncs complete = BrowserFunctions::completeTable();
    complete.size = options_.size;
    complete.version = options_.version;
    browserTable_ = tableBuffer(options_.size);
    // The buffer holds at least 4 bytes, so a size of 2 still copies 4; a size beyond the struct
    // copies only the struct and leaves the rest zero.
    std::memcpy(browserTable_.get(), &complete,
                std::min<std::size_t>(std::max<std::size_t>(options_.size, 4), sizeof complete));

    pluginTable_ = tableBuffer(options_.pluginTableSize);
    auto* plugin = static_cast<NPPluginFuncs*>(pluginTable_.get());
    // Set before NP_Initialize, so the plug-in can see how much room it has.
    plugin->size = options_.pluginTableSize;
    const NPError initialized =
        library_.initialize(static_cast<NPNetscapeFuncs*>(browserTable_.get()), plugin);
    if (initialized != NPERR_NO_ERROR)
      throw std::runtime_error(path + ": NP_Initialize failed with " + std::to_string(initialized));
    if (options_.callGetEntryPoints && library_.getEntryPoints != nullptr) {
      const NPError filled = library_.getEntryPoints(plugin);
      if (filled != NPERR_NO_ERROR)
        throw std::runtime_error(path + ": NP_GetEntryPoints failed with " + std::to_string(filled));
    }
    // Only members inside both the buffer handed over and the size the plug-in reports are its functions.
    pluginTableSizeReported_ = plugin->size;
    // With 160 bytes handed over and 100 reported, at most 100 are copied; the members after them
    // keep their null from pluginFunctions_{}.
    const std::size_t usable =
        std::min<std::size_t>({options_.pluginTableSize, pluginTableSizeReported_, sizeof pluginFunctions_});
    std::memcpy(&pluginFunctions_, plugin, usable);
    // Too short to reach even the first function pointer, so nothing of it is kept.
    if (usable < offsetof(NPPluginFuncs, newp)) pluginFunctions_ = {};
    pluginFunctions_.size = static_cast<std::uint16_t>(usable);
  } catch (...) {
    // A constructor that throws runs no destructor, so the slot is given back here for a later
    // load().
    currentBrowser.store(nullptr);
    throw;
  }
}

TestBrowser::~TestBrowser() {
  shutdown();
  // The page lets go of the objects it still holds while the library that deallocates them is loaded.
  instances_.clear();
  if (options_.unloadAtTeardown) {
    library_.unload();
  } else {
    library_.abandon();
  }
  {
    const std::lock_guard lock(asyncMutex_);
    pendingCalls_.clear();
  }
  // Cleared after the instances are gone, because an ObjectRef releases its object only through
  // current().
  currentBrowser.store(nullptr);
}

TestBrowser* TestBrowser::current() {
  return currentBrowser.load();
}

TestInstance& TestBrowser::newInstance(InstanceOptions options) {
  // Held by pointer, so the returned reference stays good when more instances are added.
  instances_.push_back(std::make_unique<TestInstance>(*this, std::move(options)));
  return *instances_.back();
}

void TestBrowser::shutdown() {
  if (shutDown_) return;
  // WebKit lets go of a page's script objects before it destroys the instance.
  for (const auto& instance : instances_) {
    if (instance->isLive()) instance->destroy();
    instance->dropScriptableObject();  // also what a script kept past NPP_Destroy
  }
  // Set before NP_Shutdown is called, so a nested call of shutdown() returns at once and the
  // plug-in is not shut down twice.
  shutDown_ = true;
  if (library_.shutdown != nullptr) library_.shutdown();
}

void TestBrowser::unload() {
  // Must come first: library_.unload() clears the pointer to NP_Shutdown and closes the code that
  // destroying the instances needs.
  shutdown();
  library_.unload();
}

bool TestBrowser::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  return platform::RunLoop::runUntil(predicate, timeout);
}

void TestBrowser::runFor(std::chrono::milliseconds duration) {
  platform::RunLoop::runFor(duration);
}

ReferenceBalance TestBrowser::balance() const {
  ReferenceBalance balance;
  balance.objectsCreated = objects_.creates();
  balance.objectsDeallocated = objects_.deallocations();
  balance.retains = objects_.retains();
  balance.releases = objects_.releases();
  balance.allocations = memory_.allocations();
  balance.outstandingAllocations = memory_.outstanding();
  balance.faults = log_.faults();
  return balance;
}

std::size_t TestBrowser::identifierLookups(std::string_view name) const {
  const auto found = lookups_.find(std::string(name));
  return found == lookups_.end() ? 0 : found->second;
}

NPIdentifier TestBrowser::identifier(std::string_view name) {
  return IdentifierTable::process().stringIdentifier(name);
}

bool TestBrowser::isLiveInstance(NPP instance) const {
  const std::lock_guard lock(asyncMutex_);
  return liveInstances_.contains(instance);
}

void TestBrowser::setInstanceLive(NPP instance, bool live) {
  const std::lock_guard lock(asyncMutex_);
  if (live) {
    liveInstances_.insert(instance);
    return;
  }
  liveInstances_.erase(instance);
  // A destroyed instance's pending async calls never run.
  std::erase_if(pendingCalls_, [&](const auto& entry) { return entry.second.instance == instance; });
}

void TestBrowser::recordLookup(std::string_view name) {
  const auto found = lookups_.find(std::string(name));
  if (found != lookups_.end()) {
    ++found->second;
  } else {
    lookups_.emplace(std::string(name), 1);
  }
}

void TestBrowser::freeBrowserMemory(void* block) {
  if (!memory_.free(block)) log_.recordFault("memfree of memory that is not the browser's");
}

void TestBrowser::releaseVariantValue(NPVariant* variant) {
  if (variant == nullptr) return;
  if (variant->type == NPVariantType_String) {
    freeBrowserMemory(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
  } else if (variant->type == NPVariantType_Object) {
    objects_.release(variant->value.objectValue);
  }
  // Left void, so releasing the same variant again does nothing.
  variant->type = NPVariantType_Void;
  variant->value.objectValue = nullptr;
}

void TestBrowser::scheduleAsyncCall(NPP instance, void (*function)(void*), void* userData) {
  const std::uint64_t id = nextAsyncCallId.fetch_add(1);
  {
    const std::lock_guard lock(asyncMutex_);
    // Checked under the same lock that setInstanceLive() takes, so a call cannot be queued for an
    // instance just after its pending calls were erased.
    if (!liveInstances_.contains(instance) || function == nullptr) {
      log_.recordFault("pluginthreadasynccall for an instance that is not live, or without a function");
      return;
    }
    pendingCalls_.emplace(id, AsyncCall{instance, function, userData});
  }
  // Only the id is posted, not this browser, which may be gone by the time the loop runs the task;
  // a later browser has no entry under that id.
  platform::RunLoop::post([id] {
    if (TestBrowser* browser = TestBrowser::current()) browser->runAsyncCall(id);
  });
}

void TestBrowser::runAsyncCall(std::uint64_t id) {
  AsyncCall call{};
  {
    const std::lock_guard lock(asyncMutex_);
    const auto found = pendingCalls_.find(id);
    if (found == pendingCalls_.end()) return;
    call = found->second;
    pendingCalls_.erase(found);
  }
  // Called after the lock is released: the function may lead back to scheduleAsyncCall() or
  // setInstanceLive(), and both lock asyncMutex_, which is not recursive.
  call.function(call.userData);
}

}  // namespace kavex::test
