/*
 * Keeps the reference counts of scriptable objects and the map of those that are live, recording
 * misuse in the call log. An object enters the map through `create` or `adoptPageObject`, and
 * leaves it on its last release or through `forget`.
 */
#include "tests/host/BrowserObjects.h"

#include <cstdlib>

namespace kavex::test {

NPObject* BrowserObjects::create(NPP npp, NPClass* objectClass) {
  if (objectClass == nullptr) {
    log_.recordFault("createobject without a class");
    return nullptr;
  }
  NPObject* object = objectClass->allocate != nullptr ? objectClass->allocate(npp, objectClass)
                                                      : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (object == nullptr) return nullptr;
  // Set after the class's allocate has run, so whatever it left in these two fields is replaced.
  object->_class = objectClass;
  object->referenceCount = 1;
  live_[object] = false;
  ++creates_;
  return object;
}

NPObject* BrowserObjects::retain(NPObject* object) {
  if (object == nullptr) return nullptr;
  if (!isLive(object)) {
    log_.recordFault("retainobject of an object the browser does not know");
    return object;
  }
  ++object->referenceCount;
  ++retains_;
  return object;
}

void BrowserObjects::release(NPObject* object) {
  if (object == nullptr) return;
  const auto found = live_.find(object);
  if (found == live_.end()) {
    log_.recordFault("releaseobject of an object the browser does not know");
    return;
  }
  // With a page object at count 2, one release brings it to 1 and the next is refused here.
  if (found->second && object->referenceCount <= 1) {
    log_.recordFault("releaseobject of the page's own reference");
    return;
  }
  ++releases_;
  if (--object->referenceCount > 0) return;
  // Removed before deallocate runs, so a release of the same object from inside it is a fault, not
  // a second deallocation.
  live_.erase(found);
  ++deallocations_;
  NPClass* objectClass = object->_class;
  if (objectClass != nullptr && objectClass->deallocate != nullptr) {
    objectClass->deallocate(object);
  } else {
    std::free(object);
  }
}

void BrowserObjects::adoptPageObject(NPObject* object) {
  object->referenceCount = 1;
  live_[object] = true;
}

void BrowserObjects::forget(NPObject* object) {
  live_.erase(object);
}

}  // namespace kavex::test
