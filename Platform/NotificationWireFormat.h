#pragma once
// How a distributed notification travels on the session bus: one broadcast signal whose body is
// (s name, a{sv} userInfo), and the limits a message must keep to be carried whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Error.h"
#include "Platform/Notification.h"

typedef struct sd_bus_message sd_bus_message;

namespace platform {

class NotificationWireFormat {
 public:
  NotificationWireFormat() = delete;

  static constexpr const char* objectPath = "/com/kavex/palisto/DistributedNotificationCenter";
  static constexpr const char* interfaceName = "com.kavex.palisto.DistributedNotificationCenter";
  static constexpr const char* memberName = "Notification";
  static constexpr const char* bodySignature = "sa{sv}";

  // The bus refuses a longer array (and disconnects whoever sends one) and a longer message.
  static constexpr std::uint64_t maximumArrayLength = std::uint64_t{1} << 26;
  static constexpr std::uint64_t maximumMessageLength = std::uint64_t{1} << 27;
  // Room kept for the header fields the sender and the bus add (path, interface, member, signature, sender).
  static constexpr std::uint64_t headerAllowance = 1024;

  // The match rule that delivers the notifications named `name` and no others.
  static std::string matchRuleForName(std::string_view name);

  // Bytes the user information takes on the wire as the a{sv} array's content (without its length field).
  static std::uint64_t userInfoArrayLength(const std::optional<NotificationUserInfo>& userInfo);

  // Bytes the whole signal takes on the wire as this process sends it (header included).
  static std::uint64_t signalLength(std::string_view name,
                                    const std::optional<NotificationUserInfo>& userInfo);

  // Why a notification cannot travel whole, or nothing when it can: texts must be UTF-8 without NUL,
  // values must be of a kind the bus carries, and the message must fit.
  static std::optional<Error> sendabilityProblem(std::string_view name,
                                                 const std::optional<NotificationUserInfo>& userInfo);

  // Appends the body to a signal message; a negative errno on failure (-EINVAL for a text the bus would
  // refuse, as sd-bus answers).
  static int appendBody(sd_bus_message* message, const std::string& name,
                        const std::optional<NotificationUserInfo>& userInfo);

  // The notification a received signal carries, or nothing when its body is not of this form.
  static std::optional<Notification> readBody(sd_bus_message* message);
};

}  // namespace platform
