/*
 * Keeps the count of owned references right through copy, move and reset, asking the current
 * browser whether the object is live before each retain or release.
 */
#include "tests/host/ObjectRef.h"

#include "tests/host/TestBrowser.h"

namespace kavex::test {

ObjectRef ObjectRef::retain(NPObject* object) {
  TestBrowser* browser = TestBrowser::current();
  if (browser == nullptr || !browser->objects().isLive(object)) return borrow(object);
  return adopt(browser->objects().retain(object));
}

ObjectRef::ObjectRef(const ObjectRef& other)
    : ObjectRef(other.owning_ ? retain(other.object_) : borrow(other.object_)) {}

ObjectRef& ObjectRef::operator=(const ObjectRef& other) {
  // The temporary takes its reference before the old one is released, so assigning between two
  // owners of one object never drops its last reference in between.
  if (this != &other) *this = ObjectRef(other);
  return *this;
}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::exchange(other.object_, nullptr);
    owning_ = std::exchange(other.owning_, false);
  }
  return *this;
}

void ObjectRef::reset() {
  if (owning_) {
    TestBrowser* browser = TestBrowser::current();
    if (browser != nullptr && browser->objects().isLive(object_)) browser->objects().release(object_);
  }
  object_ = nullptr;
  owning_ = false;
}

}  // namespace kavex::test
