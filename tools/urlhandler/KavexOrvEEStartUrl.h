#pragma once
// The link that starts the participant application from any browser: "kavexpalisto-ee:" followed by the
// start message as a page's encodeURIComponent writes it (its UTF-8 bytes, each but A-Z a-z 0-9 - _ . ! ~ *
// ' ( ) as "%" and two upper-case hex digits). Only exactly that form is taken, so one message has one
// link and nothing else slips through a second spelling; a message that begins with "-" is refused too.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

class KavexOrvEEStartUrl {
 public:
  KavexOrvEEStartUrl() = delete;

  static constexpr std::string_view kScheme = "kavexpalisto-ee:";
  // Well below the kernel's 128 KiB for one program argument, which xdg-open and the browsers pass it as.
  static constexpr std::size_t kLongestUrl = 65536;

  struct Refusal {
    std::string reason;
  };

  // The start message of `url`, or why it is refused.
  static std::variant<std::string, Refusal> startMessage(std::string_view url);

  // The link for `message`: what a page builds with "kavexpalisto-ee:" + encodeURIComponent(message).
  static std::string linkFor(std::string_view message);
};
