/*
 * Turns NPVariants and plain C++ values into ScriptValues, reads them back by type and prints
 * them. The std::variant inside holds the value, and its active alternative is the only record of
 * the type: type(), the typed readers and the printer all work from it. Strings are copied, while
 * objects are borrowed unless a retained reference is asked for.
 */
#include "tests/host/ScriptValue.h"

#include <iomanip>

namespace kavex::test {

ScriptValue ScriptValue::fromVariant(const NPVariant& variant, bool retainObject) {
  switch (variant.type) {
    case NPVariantType_Void:
      return voidVariant();
    case NPVariantType_Null:
      return nullVariant();
    case NPVariantType_Bool:
      return boolVariant(variant.value.boolValue);
    case NPVariantType_Int32:
      return intVariant(variant.value.intValue);
    case NPVariantType_Double:
      return doubleVariant(variant.value.doubleValue);
    case NPVariantType_String: {
      const NPString& text = variant.value.stringValue;
      // A null pointer becomes an empty string whatever length comes with it, so nothing is read
      // through it.
      if (text.UTF8Characters == nullptr) return stringVariant({});
      return stringVariant(std::string(text.UTF8Characters, text.UTF8Length));
    }
    case NPVariantType_Object:
      if (retainObject) return ScriptValue(Value(ObjectRef::retain(variant.value.objectValue)));
      return objectVariant(variant.value.objectValue);
  }
  // Reached only when the type field holds a value outside the cases above.
  return voidVariant();
}

NPVariantType ScriptValue::type() const {
  // Must list the types in the order of Value's alternatives, as index() picks the entry: an int32
  // is alternative 3, which gives NPVariantType_Int32.
  static constexpr NPVariantType kTypes[] = {NPVariantType_Void,  NPVariantType_Null,   NPVariantType_Bool,
                                             NPVariantType_Int32, NPVariantType_Double, NPVariantType_String,
                                             NPVariantType_Object};
  return kTypes[value_.index()];
}

std::optional<bool> ScriptValue::asBool() const {
  // Only the exact alternative matches, without conversion: a value holding int 1 gives none here.
  if (const auto* value = std::get_if<bool>(&value_)) return *value;
  return std::nullopt;
}

std::optional<std::int32_t> ScriptValue::asInt() const {
  if (const auto* value = std::get_if<std::int32_t>(&value_)) return *value;
  return std::nullopt;
}

std::optional<double> ScriptValue::asDouble() const {
  if (const auto* value = std::get_if<double>(&value_)) return *value;
  return std::nullopt;
}

std::optional<std::string> ScriptValue::asString() const {
  if (const auto* value = std::get_if<std::string>(&value_)) return *value;
  return std::nullopt;
}

NPObject* ScriptValue::asObject() const {
  if (const auto* value = std::get_if<ObjectRef>(&value_)) return value->get();
  // An object value that holds a null pointer gives the same answer, so type() is needed to tell
  // them apart.
  return nullptr;
}

std::ostream& operator<<(std::ostream& out, const ScriptValue& value) {
  struct Printer {
    std::ostream& out;
    void operator()(ScriptValue::Void) const { out << "void"; }
    void operator()(std::nullptr_t) const { out << "null"; }
    void operator()(bool v) const { out << "bool " << (v ? "true" : "false"); }
    void operator()(std::int32_t v) const { out << "int " << v; }
    void operator()(double v) const { out << "double " << v; }
    // std::quoted adds quotes and escapes inner ones, so an empty text stays visible and the end
    // of a text is clear.
    void operator()(const std::string& v) const { out << "string " << std::quoted(v); }
    void operator()(const ObjectRef& v) const { out << "object " << static_cast<const void*>(v.get()); }
  };
  std::visit(Printer{out}, value.value_);
  return out;
}

ScriptValue voidVariant() {
  return ScriptValue();
}
ScriptValue nullVariant() {
  return ScriptValue(ScriptValue::Value(nullptr));
}
ScriptValue boolVariant(bool value) {
  return ScriptValue(ScriptValue::Value(value));
}
ScriptValue intVariant(std::int32_t value) {
  return ScriptValue(ScriptValue::Value(value));
}
ScriptValue doubleVariant(double value) {
  return ScriptValue(ScriptValue::Value(value));
}
ScriptValue stringVariant(std::string text) {
  return ScriptValue(ScriptValue::Value(std::move(text)));
}
ScriptValue objectVariant(NPObject* object) {
  return ScriptValue(ScriptValue::Value(ObjectRef::borrow(object)));
}

}  // namespace kavex::test
