#pragma once
// A reference to a scriptable object held on the browser's side: an owning one gives its reference back
// when it goes (through the current browser, which touches the object only while it knows it); a borrowed
// one only names the object.

#include <utility>

#include "Platform/Npapi.h"

namespace kavex::test {

class ObjectRef {
 public:
  ObjectRef() = default;
  static ObjectRef adopt(NPObject* object) { return ObjectRef(object, true); }  // takes over one reference
  static ObjectRef borrow(NPObject* object) { return ObjectRef(object, false); }
  static ObjectRef retain(NPObject* object);  // takes a reference of its own, if the browser knows the object

  ~ObjectRef() { reset(); }
  ObjectRef(const ObjectRef& other);  // an owning copy takes a reference of its own
  ObjectRef& operator=(const ObjectRef& other);
  ObjectRef(ObjectRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), owning_(std::exchange(other.owning_, false)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept;

  NPObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool owning() const { return owning_; }
  void reset();

  friend bool operator==(const ObjectRef& a, const ObjectRef& b) { return a.object_ == b.object_; }

 private:
  ObjectRef(NPObject* object, bool owning) : object_(object), owning_(owning && object != nullptr) {}

  NPObject* object_ = nullptr;
  bool owning_ = false;
};

}  // namespace kavex::test
