/*
 * Turns a notification into the body of a D-Bus signal and back through sd-bus, and computes
 * beforehand how many bytes it will take. A sender asks sendabilityProblem first, since appendBody
 * checks the texts and value kinds again but not the total size. On arrival readBody does the
 * reverse, with readUserInfo and readValue walking the dictionary. The length functions repeat the
 * wire's alignment rules by hand, so they must change together with what appendValue writes. No
 * state is kept here; the reading position lives in the message.
 */
#include "Platform/NotificationWireFormat.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <type_traits>

#include "Platform/Utf8.h"

namespace platform {
namespace {

// Rounds up to a multiple of `alignment`: aligned(5, 4) is 8 / 4 * 4 = 8, while an offset already
// on a boundary, such as aligned(8, 8), stays put.
constexpr std::uint64_t aligned(std::uint64_t offset, std::uint64_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

// The D-Bus type of each value alternative, in the variant's order.
template <class T>
constexpr const char* signatureOf() {
  // A new alternative needs its line here and its cases in endOfValue, appendValue and readValue.
  // Without them it gets the empty signature and is counted as taking no bytes.
  if constexpr (std::is_same_v<T, std::string>) return "s";
  if constexpr (std::is_same_v<T, bool>) return "b";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "y";
  if constexpr (std::is_same_v<T, std::int16_t>) return "n";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "q";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u";
  if constexpr (std::is_same_v<T, std::int64_t>) return "x";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "t";
  if constexpr (std::is_same_v<T, double>) return "d";
  if constexpr (std::is_same_v<T, NotificationBytes>) return "ay";
  return "";
}

// The view points at a string literal, so it stays valid after `value` is gone.
std::string_view signatureOf(const NotificationValue& value) {
  return std::visit(
      [](const auto& v) -> std::string_view { return signatureOf<std::decay_t<decltype(v)>>(); }, value);
}

// Offset just past `value` when it starts at `offset` (alignment included).
std::uint64_t endOfValue(std::uint64_t offset, const NotificationValue& value) {
  return std::visit(
      [offset](const auto& v) -> std::uint64_t {
        using T = std::decay_t<decltype(v)>;
        // A text is a 4-aligned length, the bytes and a NUL: "abc" starting at offset 13 is padded
        // to 16 and ends at 16 + 4 + 3 + 1 = 24. A byte array, below, has no closing NUL.
        if constexpr (std::is_same_v<T, std::string>) return aligned(offset, 4) + 4 + v.size() + 1;
        if constexpr (std::is_same_v<T, NotificationBytes>) return aligned(offset, 4) + 4 + v.size();
        // Must come before the arithmetic case, which would also accept bool and count
        // sizeof(bool) where the wire uses four bytes.
        if constexpr (std::is_same_v<T, bool>) return aligned(offset, 4) + 4;
        if constexpr (std::is_arithmetic_v<T>) return aligned(offset, sizeof(T)) + sizeof(T);
        return offset;
      },
      value);
}

// The body of a signal: the name, then the array's length field aligned for its 8-aligned entries.
std::uint64_t bodyLength(std::string_view name, std::uint64_t arrayLength) {
  // For the name "abc", 4 + 3 + 1 = 8 bytes, then the array's length field ends at 12 and the
  // entries start at 16. The padding from 12 to 16 belongs to the body but not to the array's own
  // length, so it is added here.
  return aligned(aligned(4 + name.size() + 1, 4) + 4, 8) + arrayLength;
}

// The fixed part and the field array's length, then the path, interface, member and signature fields, each
// 8-aligned: a code, a one-letter signature, and the text with its length (or, for the signature, its length
// byte).
constexpr std::uint64_t signalHeaderLength() {
  // 12 bytes of fixed header and 4 for the length of the field array.
  std::uint64_t offset = 16;
  for (const std::string_view text :
       {NotificationWireFormat::objectPath, NotificationWireFormat::interfaceName,
        NotificationWireFormat::memberName})
    offset = aligned(offset, 8) + 8 + text.size() + 1;
  // The signature field has a one-byte length where the text fields have four, hence 4 + 1 and not
  // 8.
  offset = aligned(offset, 8) + 4 + 1 + std::string_view(NotificationWireFormat::bodySignature).size() + 1;
  // The header is padded to 8 even after its last field, so the body starts aligned and its
  // offsets can be counted from zero.
  return aligned(offset, 8);
}

// U+FDD0 to U+FDEF, and the last two code points of every plane, in valid UTF-8 `text`.
bool holdsNoncharacter(std::string_view text) {
  // Relies on the text being valid UTF-8: the length comes from the lead byte alone, and a
  // truncated sequence would make the inner loop read past the end.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. EF BF BE gives 0xF, then 0x3FF, then 0xFFFE, a noncharacter.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      point = (point << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    // Masking with 0xFFFE drops the plane and the lowest bit, so one comparison catches both final
    // code points of a plane, for instance 0x1FFFE and 0x1FFFF.
    if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE) return true;
    i += length;
  }
  return false;
}

// sd-bus refuses a text with a NUL byte, one that is not UTF-8, and one with a noncharacter. Most texts are
// plain ASCII, which is all three at once.
bool isBusText(std::string_view text) {
  if (isAsciiWithoutZero(text)) return true;
  // The order matters: holdsNoncharacter may run only once isValidUtf8 has accepted the text.
  return std::memchr(text.data(), '\0', text.size()) == nullptr && isValidUtf8(text) &&
         !holdsNoncharacter(text);
}

// Keeps a very long key from flooding an error message. The limit counts bytes, so the result has
// at most 123.
std::string shortened(std::string_view text) {
  constexpr std::size_t shown = 120;
  if (text.size() <= shown) return std::string(text);
  return std::string(text.substr(0, shown)) + "...";
}

// A text as sd-bus appends it, checked here: sd-bus's own check of the same rules costs many times the
// copy (about 20 instructions a byte), and this one is nearly free for ASCII.
int appendText(sd_bus_message* message, std::string_view text) {
  // Checked before any space is reserved, so a refused text adds nothing to the message.
  if (text.size() > UINT32_MAX || !isBusText(text)) return -EINVAL;  // a length the wire can say
  char* space = nullptr;
  // sd-bus reserves room for the closing NUL as well, so only the text's own bytes are copied in.
  const int r = sd_bus_message_append_string_space(message, text.size(), &space);
  if (r < 0) return r;
  std::memcpy(space, text.data(), text.size());
  return r;
}

int appendValue(sd_bus_message* message, const NotificationValue& value) {
  return std::visit(
      [message](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        constexpr const char* signature = signatureOf<T>();
        if constexpr (std::is_same_v<T, std::string>) {
          return appendText(message, v);
        } else if constexpr (std::is_same_v<T, NotificationBytes>) {
          return sd_bus_message_append_array(message, 'y', v.data(), v.size());
        } else if constexpr (std::is_same_v<T, bool>) {
          // For 'b' sd-bus reads an int through the pointer, so handing it the address of a
          // one-byte bool would read beyond it.
          const int truth = v ? 1 : 0;
          return sd_bus_message_append_basic(message, 'b', &truth);
        } else if constexpr (std::is_arithmetic_v<T>) {
          return sd_bus_message_append_basic(message, signature[0], &v);
        } else {
          return -EINVAL;  // an OtherNotificationValue has no content to send
        }
      },
      value);
}

template <class T>
int readBasic(sd_bus_message* message, char type, std::optional<NotificationValue>& out) {
  T value{};
  const int r = sd_bus_message_read_basic(message, type, &value);
  // Zero means there was nothing left to read; `out` then stays empty and readUserInfo leaves the
  // entry out.
  if (r > 0) out = value;
  return r;
}

int readValue(sd_bus_message* message, const char* signature, std::optional<NotificationValue>& out) {
  const std::string_view kind(signature);
  if (kind == "s") {
    const char* text = nullptr;
    const int r = sd_bus_message_read_basic(message, 's', &text);
    // The text belongs to the message, so it is copied to outlive it.
    if (r > 0) out = std::string(text);
    return r;
  }
  if (kind == "b") {
    // sd-bus stores a boolean as an int, so reading straight into a bool would write past it.
    int truth = 0;
    const int r = sd_bus_message_read_basic(message, 'b', &truth);
    if (r > 0) out = truth != 0;
    return r;
  }
  if (kind == "ay") {
    const void* bytes = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(message, 'y', &bytes, &size);
    if (r >= 0) {
      const auto* first = static_cast<const std::uint8_t*>(bytes);
      out = NotificationBytes(first, first + size);
    }
    return r < 0 ? r : 1;
  }
  if (kind.size() == 1) {
    switch (kind[0]) {
      case 'y':
        return readBasic<std::uint8_t>(message, 'y', out);
      case 'n':
        return readBasic<std::int16_t>(message, 'n', out);
      case 'q':
        return readBasic<std::uint16_t>(message, 'q', out);
      case 'i':
        return readBasic<std::int32_t>(message, 'i', out);
      case 'u':
        return readBasic<std::uint32_t>(message, 'u', out);
      case 'x':
        return readBasic<std::int64_t>(message, 'x', out);
      case 't':
        return readBasic<std::uint64_t>(message, 't', out);
      case 'd':
        return readBasic<double>(message, 'd', out);
      default:
        break;
    }
  }
  // Reached by single-letter types without a case above, such as 'o' or 'h', and by compound ones
  // such as "as". The content still has to be skipped, because sd-bus refuses to leave a container
  // that has unread content.
  out = OtherNotificationValue{std::string(kind)};
  return sd_bus_message_skip(message, signature);
}

// Reads the a{sv} array; an empty one is no user information at all.
int readUserInfo(sd_bus_message* message, std::optional<NotificationUserInfo>& userInfo) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  // Zero means no array is there, which is as malformed as a wrong type; it becomes an error so
  // that callers need only test for a negative result.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  NotificationUserInfo entries;
  // Ends with zero after the last entry or with a negative errno, which is why `r` is tested again
  // below the loop.
  while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(message, 's', &key)) <= 0) return r < 0 ? r : -EBADMSG;
    char type = 0;
    const char* contents = nullptr;
    // Each variant carries its own signature; it has to be peeked, since entering the variant and
    // choosing the reader both need it.
    if ((r = sd_bus_message_peek_type(message, &type, &contents)) <= 0) return r < 0 ? r : -EBADMSG;
    if ((r = sd_bus_message_enter_container(message, 'v', contents)) <= 0) return r < 0 ? r : -EBADMSG;
    std::optional<NotificationValue> value;
    if ((r = readValue(message, contents, value)) < 0) return r;
    // Leaves the variant, and the next line the dictionary entry; both must be closed before the
    // following entry can be entered.
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    if (value) entries.try_emplace(key, std::move(*value));  // a repeated key keeps its first value
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  if (!entries.empty()) userInfo = std::move(entries);
  return 1;
}

}  // namespace

// arg0 is the body's first text, the name, so the bus itself does the filtering. The name it's
// becomes 'it'\''s': the quote closes, an escaped apostrophe follows outside, and a new quote
// opens. Without this an apostrophe would end the value early and the rest would be read as part
// of the rule.
std::string NotificationWireFormat::matchRuleForName(std::string_view name) {
  // Inside quotes nothing is special; a quote itself is closed, escaped and reopened.
  std::string quoted = "'";
  for (const char c : name) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return std::string("type='signal',path='") + objectPath + "',interface='" + interfaceName + "',member='" +
         memberName + "',arg0=" + quoted;
}

std::uint64_t NotificationWireFormat::userInfoArrayLength(
    const std::optional<NotificationUserInfo>& userInfo) {
  if (!userInfo) return 0;
  std::uint64_t offset = 0;  // the first entry starts 8-aligned, so offsets from here align as on the wire
  for (const auto& [key, value] : *userInfo) {
    // Key "a" with the text "hi": the key ends at 4 + 1 + 1 = 6, the signature "s" with its length
    // byte and NUL at 9, and the value, padded to 12, at 12 + 4 + 2 + 1 = 19. A second entry would
    // start at 24; after the last one no padding is counted.
    offset = aligned(offset, 8) + 4 + key.size() + 1;
    offset += 1 + signatureOf(value).size() + 1;
    offset = endOfValue(offset, value);
  }
  return offset;
}

std::uint64_t NotificationWireFormat::signalLength(std::string_view name,
                                                   const std::optional<NotificationUserInfo>& userInfo) {
  return signalHeaderLength() + bodyLength(name, userInfoArrayLength(userInfo));
}

// Tests go from texts and kinds to sizes, so a value that cannot be posted is reported before
// userInfoArrayLength measures it. The first problem found is the one returned.
std::optional<Error> NotificationWireFormat::sendabilityProblem(
    std::string_view name, const std::optional<NotificationUserInfo>& userInfo) {
  if (!isBusText(name))
    return Error{-EINVAL, "its name is not UTF-8 text without NUL characters or noncharacters"};
  if (userInfo) {
    for (const auto& [key, value] : *userInfo) {
      if (!isBusText(key))
        return Error{-EINVAL,
                     "a user information key is not UTF-8 text without NUL characters or noncharacters"};
      if (std::holds_alternative<OtherNotificationValue>(value))
        return Error{-EINVAL,
                     "the value under \"" + shortened(key) + "\" is of a kind that cannot be posted"};
      if (const auto* text = std::get_if<std::string>(&value); text && !isBusText(*text))
        return Error{-EINVAL, "the text under \"" + shortened(key) +
                                  "\" is not UTF-8 text without NUL characters or noncharacters"};
    }
  }
  const std::uint64_t arrayLength = userInfoArrayLength(userInfo);
  if (arrayLength > maximumArrayLength)
    return Error{-EMSGSIZE, "its user information takes " + std::to_string(arrayLength) +
                                " bytes on the bus, more than the bus carries (" +
                                std::to_string(maximumArrayLength) + ")"};
  const std::uint64_t length = bodyLength(name, arrayLength);
  // Only the body is measured and headerAllowance stands in for the header, so the largest
  // accepted body is 134217728 - 1024 = 134216704 bytes. A long name can exceed this even when the
  // array is within its own limit.
  if (length + headerAllowance > maximumMessageLength)
    return Error{-EMSGSIZE, "it takes " + std::to_string(length) +
                                " bytes on the bus, more than the bus carries (" +
                                std::to_string(maximumMessageLength - headerAllowance) + ")"};
  return std::nullopt;
}

// A failure returns at once and may leave containers open, so the message is then incomplete and
// must be dropped, not sent.
int NotificationWireFormat::appendBody(sd_bus_message* message, const std::string& name,
                                       const std::optional<NotificationUserInfo>& userInfo) {
  int r = appendText(message, name);
  if (r < 0) return r;
  // Opened even without user information, because the body's signature promises the dictionary;
  // readUserInfo turns the empty array back into an absent one.
  if ((r = sd_bus_message_open_container(message, 'a', "{sv}")) < 0) return r;
  if (userInfo) {
    for (const auto& [key, value] : *userInfo) {
      // A std::string is made because sd-bus wants a NUL-terminated signature, which a string_view
      // does not promise.
      const std::string signature(signatureOf(value));
      if ((r = sd_bus_message_open_container(message, 'e', "sv")) < 0) return r;
      if ((r = appendText(message, key)) < 0) return r;
      if ((r = sd_bus_message_open_container(message, 'v', signature.c_str())) < 0) return r;
      if ((r = appendValue(message, value)) < 0) return r;
      if ((r = sd_bus_message_close_container(message)) < 0) return r;
      if ((r = sd_bus_message_close_container(message)) < 0) return r;
    }
  }
  return sd_bus_message_close_container(message);
}

std::optional<Notification> NotificationWireFormat::readBody(sd_bus_message* message) {
  // Starts from the beginning of the whole message, so the result does not depend on what was read
  // from it before.
  if (sd_bus_message_rewind(message, 1) < 0) return std::nullopt;
  const char* signature = sd_bus_message_get_signature(message, 1);
  if (signature == nullptr) return std::nullopt;
  const std::string_view body(signature);
  // A poster may leave the dictionary out; what follows it is not ours to read.
  if (body != "s" && !body.starts_with(bodySignature)) return std::nullopt;
  const char* name = nullptr;
  if (sd_bus_message_read_basic(message, 's', &name) <= 0) return std::nullopt;
  std::string notificationName(name);
  std::optional<NotificationUserInfo> userInfo;
  // With the body "s" the user information just stays absent, while a malformed dictionary rejects
  // the whole notification and does not deliver it with only part of its entries.
  if (body != "s" && readUserInfo(message, userInfo) < 0) return std::nullopt;
  return Notification(std::move(notificationName), std::move(userInfo));
}

}  // namespace platform
