#pragma once
// The page seam in an NPAPI browser: calls the window's "handleMessageFromParticipant" of the newest live
// plug-in instance. Stateless, so a page that ends the plug-in from inside the call leaves nothing behind.

#include "BrowserPlugin/KavexOrvEEEventEntryClient.h"

class KavexOrvEENpapiEventEntryClient final : public KavexOrvEEEventEntryClient {
 public:
  static KavexOrvEENpapiEventEntryClient& shared();

  bool handleMessageFromParticipant(std::string_view message) override;
};
