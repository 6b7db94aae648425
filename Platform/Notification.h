#pragma once
// A distributed notification as observers receive it: its name and its user information, whose values are
// texts or other plain values, each kept in the kind it travelled in.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// A value of a kind this layer does not carry (a nested container, a file descriptor, ...), received from
// another program. Only its D-Bus type signature is kept; it cannot be posted.
struct OtherNotificationValue {
  std::string signature;
  bool operator==(const OtherNotificationValue&) const = default;
};

using NotificationBytes = std::vector<std::uint8_t>;

// One value of the user information. Each alternative maps to one D-Bus type: s, b, y, n, q, i, u, x, t, d,
// ay.
using NotificationValue =
    std::variant<std::string, bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                 std::int64_t, std::uint64_t, double, NotificationBytes, OtherNotificationValue>;

// Looked up by any text (std::less<>), so a key need not be made a std::string first.
using NotificationUserInfo = std::map<std::string, NotificationValue, std::less<>>;

class Notification {
 public:
  Notification(std::string name, std::optional<NotificationUserInfo> userInfo)
      : name_(std::move(name)), userInfo_(std::move(userInfo)) {}

  const std::string& name() const { return name_; }
  // Absent when the poster sent none (on the bus: an empty dictionary).
  const std::optional<NotificationUserInfo>& userInfo() const { return userInfo_; }

  // The value under `key`, absent without user information or without that entry.
  std::optional<NotificationValue> valueForKey(std::string_view key) const {
    if (!userInfo_) return std::nullopt;
    const auto found = userInfo_->find(key);
    if (found == userInfo_->end()) return std::nullopt;
    return found->second;
  }

 private:
  std::string name_;
  std::optional<NotificationUserInfo> userInfo_;
};

}  // namespace platform
