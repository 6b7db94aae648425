#pragma once
// A script value as the page holds it, owning its text: what a test passes to the plug-in and what it reads
// back. Converting from an NPVariant copies a string by its UTF8Length, never reading past it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "Platform/Npapi.h"
#include "tests/host/ObjectRef.h"

namespace kavex::test {

class ScriptValue {
 public:
  struct Void {
    friend bool operator==(Void, Void) { return true; }
  };
  using Value = std::variant<Void, std::nullptr_t, bool, std::int32_t, double, std::string, ObjectRef>;

  ScriptValue() = default;  // void
  explicit ScriptValue(Value value) : value_(std::move(value)) {}

  // A copy of `variant`'s value; an object is borrowed, or retained when `retainObject`.
  static ScriptValue fromVariant(const NPVariant& variant, bool retainObject = false);

  NPVariantType type() const;
  const Value& value() const { return value_; }

  std::optional<bool> asBool() const;
  std::optional<std::int32_t> asInt() const;
  std::optional<double> asDouble() const;
  std::optional<std::string> asString() const;
  NPObject* asObject() const;

  friend bool operator==(const ScriptValue& a, const ScriptValue& b) { return a.value_ == b.value_; }
  friend std::ostream& operator<<(std::ostream& out, const ScriptValue& value);

 private:
  Value value_;
};

ScriptValue voidVariant();
ScriptValue nullVariant();
ScriptValue boolVariant(bool value);
ScriptValue intVariant(std::int32_t value);
ScriptValue doubleVariant(double value);
ScriptValue stringVariant(std::string text);
ScriptValue objectVariant(NPObject* object);  // borrowed: the page keeps its own reference

}  // namespace kavex::test
