/*
 * Turns script values into the NPVariant array for a call, with each string copied into a buffer
 * owned by this object. The variants point into those buffers, so they are valid only as long as
 * it lives.
 */
#include "tests/host/VariantArguments.h"

#include <cstring>

namespace kavex::test {

VariantArguments::VariantArguments(const std::vector<ScriptValue>& values) {
  // One slot per value, so index i matches in both vectors; slots of values that are not strings
  // stay null.
  texts_.resize(values.size());
  variants_.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) variants_.push_back(toVariant(values[i], texts_[i]));
}

NPVariant VariantArguments::toVariant(const ScriptValue& value, std::unique_ptr<char[]>& storage) {
  NPVariant variant{};
  variant.type = value.type();
  switch (variant.type) {
    case NPVariantType_Bool:
      variant.value.boolValue = *value.asBool();
      break;
    case NPVariantType_Int32:
      variant.value.intValue = *value.asInt();
      break;
    case NPVariantType_Double:
      variant.value.doubleValue = *value.asDouble();
      break;
    case NPVariantType_String: {
      const std::string& text = std::get<std::string>(value.value());
      // Exactly the text's size: "abc" gets 3 bytes and no terminator.
      storage = std::make_unique<char[]>(text.size());
      std::memcpy(storage.get(), text.data(), text.size());
      variant.value.stringValue = {storage.get(), static_cast<std::uint32_t>(text.size())};
      break;
    }
    case NPVariantType_Object:
      variant.value.objectValue = value.asObject();
      break;
    case NPVariantType_Void:
    case NPVariantType_Null:
      break;
  }
  return variant;
}

}  // namespace kavex::test
