#pragma once
// The interned identifiers of the process: equal names give the same identifier, for the life of the process
// (a plug-in may keep identifiers across browsers and instances, as NPAPI allows). Identifiers the table did
// not hand out are never dereferenced.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Npapi.h"

namespace kavex::test {

class IdentifierTable {
 public:
  static IdentifierTable& process();

  NPIdentifier stringIdentifier(std::string_view name);
  NPIdentifier intIdentifier(std::int32_t number);

  bool isKnown(NPIdentifier identifier) const { return known_.contains(identifier); }
  // For a known identifier: its name, or none for an integer one.
  std::optional<std::string> name(NPIdentifier identifier) const;
  std::optional<std::int32_t> number(NPIdentifier identifier) const;

 private:
  IdentifierTable() = default;

  struct Entry {
    bool isString;
    std::string name;
    std::int32_t number;
  };
  std::deque<Entry> entries_;  // stable addresses: an identifier is its entry's address
  std::unordered_map<std::string, NPIdentifier> byName_;
  std::map<std::int32_t, NPIdentifier> byNumber_;
  std::unordered_set<NPIdentifier> known_;
};

}  // namespace kavex::test
