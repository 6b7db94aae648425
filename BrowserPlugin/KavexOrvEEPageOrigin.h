#pragma once
// Whether the plug-in serves the page that embeds an instance. The page's address comes from the browser:
// NPAPI's document origin where the browser has it, else the location of the instance's own window (so a
// frame counts by its own), read through the browser's objects, whose location the page's script cannot
// redefine. It is judged against the list that the native-messaging host uses in a Firefox
// (PimAllowedOrigins): the administrator's Firefox files, else the plug-in bundle's
// Contents/Resources/origins.json, else none; read afresh for each instance, so a change counts for the
// next page.

#include <optional>
#include <string>

#include "Platform/Npapi.h"

class KavexOrvEEPageOrigin {
 public:
  KavexOrvEEPageOrigin() = delete;

  // Logs the list and the page's origin, or (Error) that a page of its origin was refused.
  static bool servesPage(NPP instance);

  // The page's address as the browser gives it; none when it gives neither.
  static std::optional<std::string> pageAddress(NPP instance);
};
