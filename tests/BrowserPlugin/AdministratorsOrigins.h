#pragma once
// The administrator's list of origins as the user's Firefox managed-storage file, the first place the
// plug-in and the host read it from. Header only: the test programs that use it name the extension's id.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Platform/FileSystem.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace kavex::test {

inline std::string administratorsFile(const std::string& extensionId) {
  return TemporaryHome::path() + "/.mozilla/managed-storage/" + extensionId + ".json";
}

inline void writeAdministratorsOrigins(const std::string& extensionId, const nlohmann::json& origins) {
  ASSERT_FALSE(platform::createDirectory(TemporaryHome::path() + "/.mozilla/managed-storage", true));
  writeFile(administratorsFile(extensionId), nlohmann::json({{"name", extensionId},
                                                             {"description", "origins"},
                                                             {"type", "storage"},
                                                             {"data", {{"origins", origins}}}})
                                                 .dump());
}

}  // namespace kavex::test
