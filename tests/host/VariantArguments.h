#pragma once
// Arguments as the browser hands them to a scriptable object: NPVariants whose strings sit in buffers of
// exactly their length, with no terminator after them, so a read past UTF8Length is caught by the
// sanitizers. Objects are borrowed for the call.

#include <memory>
#include <vector>

#include "Platform/Npapi.h"
#include "tests/host/ScriptValue.h"

namespace kavex::test {

class VariantArguments {
 public:
  explicit VariantArguments(const std::vector<ScriptValue>& values);
  VariantArguments(const VariantArguments&) = delete;
  VariantArguments& operator=(const VariantArguments&) = delete;

  const NPVariant* data() const { return variants_.empty() ? nullptr : variants_.data(); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(variants_.size()); }

  // `value` as a variant whose string lives in `storage`, exactly as long as the text.
  static NPVariant toVariant(const ScriptValue& value, std::unique_ptr<char[]>& storage);

 private:
  std::vector<std::unique_ptr<char[]>> texts_;
  std::vector<NPVariant> variants_;
};

}  // namespace kavex::test
