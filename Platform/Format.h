#pragma once
// The printf-style format language of the log lines, with `%@` for a text. Arguments are typed, so a
// directive that does not match its argument gives an absent result instead of undefined behaviour.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/FormatString.h"
#include "Platform/LineBuffer.h"

namespace platform {

class FormatArgument {
 public:
  enum class Kind : std::uint8_t { Text, AbsentText, CString, Signed, Unsigned, Pointer, Double };

  FormatArgument(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArgument(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArgument(const std::optional<std::string>& text)
      : kind_(text ? Kind::Text : Kind::AbsentText),
        text_(text ? std::string_view(*text) : std::string_view()) {}
  // An argument only views its text, so a temporary text would be gone before the format reads it.
  FormatArgument(std::string&&) = delete;
  FormatArgument(std::optional<std::string>&&) = delete;
  FormatArgument(std::nullopt_t) : kind_(Kind::AbsentText) {}
  FormatArgument(const char* text) : kind_(Kind::CString), cstring_(text) {}
  FormatArgument(char* text) : kind_(Kind::CString), cstring_(text) {}
  FormatArgument(bool value) : kind_(Kind::Signed), width_(1), signed_(value ? 1 : 0) {}
  FormatArgument(char value) : kind_(Kind::Signed), width_(1), signed_(value) {}
  template <std::signed_integral T>
  FormatArgument(T value) : kind_(Kind::Signed), width_(sizeof(T)), signed_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArgument(T value)
      : kind_(Kind::Unsigned), width_(sizeof(T)), unsigned_(value) {}
  FormatArgument(double value) : kind_(Kind::Double), double_(value) {}
  FormatArgument(const void* pointer) : kind_(Kind::Pointer), pointer_(pointer) {}
  FormatArgument(std::nullptr_t) : kind_(Kind::Pointer), pointer_(nullptr) {}

  Kind kind() const { return kind_; }
  unsigned width() const { return width_; }
  std::string_view text() const { return text_; }
  const char* cstring() const { return cstring_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }
  double doubleValue() const { return double_; }
  const void* pointer() const { return pointer_; }

 private:
  Kind kind_;
  std::uint8_t width_ = 0;  // bytes of the integer type, so "%d" can refuse a 64-bit value
  std::string_view text_;
  union {
    const char* cstring_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double double_;
    const void* pointer_ = nullptr;
  };
};

using FormatArguments = std::span<const FormatArgument>;

// Appends `format` filled with `arguments` to `out`. On a mismatch or a missing argument answers false and
// leaves `out` as it was. Arguments beyond those the format uses are ignored, as printf does.
bool appendFormat(std::string& out, std::string_view format, FormatArguments arguments);
bool appendFormat(LineBuffer& out, std::string_view format, FormatArguments arguments);

std::optional<std::string> formatWithArguments(std::string_view format, FormatArguments arguments);

template <class... Args>
std::optional<std::string> format(FormatString<Args...> formatText, const Args&... args) {
  const std::array<FormatArgument, sizeof...(Args)> arguments{FormatArgument(args)...};
  return formatWithArguments(formatText.get(), arguments);
}

}  // namespace platform
