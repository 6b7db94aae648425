#pragma once
// The page origins the host serves (PimAllowedOrigins) for the browser that started it: the administrator's
// list from the files that browser fills our extension's managed storage from, else the host bundle's
// Contents/Resources/origins.json, else none.

#include <string>

#include "PimServices/PimAllowedOrigins.h"

class NativeMessagingOrigins {
 public:
  NativeMessagingOrigins() = delete;

  // For the browser that the caller (NativeMessagingCaller) names: a Chromium origin, else Firefox.
  static PimAllowedOrigins::Allowed forCaller(const std::string& caller);
};
