/*
 * Hands out one identifier per distinct name or number, shared by the whole process. The
 * identifier is the address of its entry, so equal requests give equal pointers, and `name` and
 * `number` read the entry back.
 */
#include "tests/host/IdentifierTable.h"

namespace kavex::test {

IdentifierTable& IdentifierTable::process() {
  static IdentifierTable table;
  return table;
}

NPIdentifier IdentifierTable::stringIdentifier(std::string_view name) {
  std::string key(name);
  if (const auto found = byName_.find(key); found != byName_.end()) return found->second;
  Entry& entry = entries_.emplace_back(Entry{true, key, 0});
  // Entries must stay where they are for good, since the plug-in holds this address.
  NPIdentifier identifier = &entry;
  byName_.emplace(std::move(key), identifier);
  known_.insert(identifier);
  return identifier;
}

// Numbers have their own index, so 7 and "7" get different identifiers.
NPIdentifier IdentifierTable::intIdentifier(std::int32_t number) {
  if (const auto found = byNumber_.find(number); found != byNumber_.end()) return found->second;
  Entry& entry = entries_.emplace_back(Entry{false, {}, number});
  NPIdentifier identifier = &entry;
  byNumber_.emplace(number, identifier);
  known_.insert(identifier);
  return identifier;
}

std::optional<std::string> IdentifierTable::name(NPIdentifier identifier) const {
  // Comes before the cast: an unknown pointer must not be read as an Entry.
  if (!isKnown(identifier)) return std::nullopt;
  const auto* entry = static_cast<const Entry*>(identifier);
  if (!entry->isString) return std::nullopt;
  return entry->name;
}

std::optional<std::int32_t> IdentifierTable::number(NPIdentifier identifier) const {
  if (!isKnown(identifier)) return std::nullopt;
  const auto* entry = static_cast<const Entry*>(identifier);
  if (entry->isString) return std::nullopt;
  return entry->number;
}

}  // namespace kavex::test
