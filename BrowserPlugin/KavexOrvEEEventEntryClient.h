#pragma once
// The page as the bridge sees it: the one seam between the messaging and a page boundary (the NPAPI
// browser here; any other boundary implements the same operation).

#include <string_view>

class KavexOrvEEEventEntryClient {
 public:
  virtual ~KavexOrvEEEventEntryClient() = default;

  // Calls the page's "handleMessageFromParticipant" with `message`. False when the page cannot be reached;
  // throws, with the reason, when the call itself fails.
  virtual bool handleMessageFromParticipant(std::string_view message) = 0;
};
