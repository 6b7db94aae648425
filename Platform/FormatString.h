#pragma once
// Format texts checked while compiling. A literal format whose directive does not fit its argument (a
// 64-bit value for "%d", a number for "%@", a missing argument) does not build, so no log line goes missing
// at run time through a slip. A format known only at run time is passed as runtimeFormat(text) and keeps the
// run-time rule: a mismatch gives an absent text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

struct RuntimeFormat {
  std::string_view text;
};

inline RuntimeFormat runtimeFormat(std::string_view text) {
  return RuntimeFormat{text};
}

namespace format_check {

enum class ArgumentKind : std::uint8_t { Text, Signed, Unsigned, Double, Pointer, Unchecked };

struct ArgumentType {
  ArgumentKind kind;
  std::size_t width;  // bytes of an integer type
};

// The kind each argument type takes in FormatArgument; types it converts in other ways are left to the
// run-time check.
template <class T>
consteval ArgumentType argumentTypeOf() {
  using U = std::remove_cvref_t<T>;
  using Decayed = std::decay_t<U>;
  if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char>) {
    return {ArgumentKind::Signed, 1};
  } else if constexpr (std::is_same_v<Decayed, const char*> || std::is_same_v<Decayed, char*> ||
                       std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, std::optional<std::string>> || std::is_same_v<U, std::nullopt_t>) {
    return {ArgumentKind::Text, 0};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {ArgumentKind::Signed, sizeof(U)};
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    return {ArgumentKind::Unsigned, sizeof(U)};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {ArgumentKind::Double, sizeof(double)};
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return {ArgumentKind::Pointer, sizeof(void*)};
  } else {
    return {ArgumentKind::Unchecked, 0};
  }
}

enum class Length : std::uint8_t { Default, Short, Long };

// Which conversion takes which kind of argument: the one rule of the format language, applied here while
// compiling and by the formatter at run time.
constexpr bool fits(char conversion, Length length, ArgumentType argument) {
  if (argument.kind == ArgumentKind::Unchecked) return true;
  const bool widthFits = length == Length::Long || argument.width <= 4;
  switch (conversion) {
    case '@':
    case 's':
      return length == Length::Default && argument.kind == ArgumentKind::Text;
    case 'd':
    case 'i':
      return argument.kind == ArgumentKind::Signed && widthFits;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      return argument.kind == ArgumentKind::Unsigned && widthFits;
    case 'c':
      return argument.kind == ArgumentKind::Signed && argument.width == 1;
    case 'p':
      return argument.kind == ArgumentKind::Pointer && length == Length::Default;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      return argument.kind == ArgumentKind::Double && length != Length::Short;
    default:
      return false;
  }
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

consteval bool formatFits(std::string_view format, const ArgumentType* arguments, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    if (i < format.size() && format[i] == '%') continue;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) ++i;
    for (std::size_t digits = 0; i < format.size() && isDigit(format[i]) && digits < 4; ++digits) ++i;
    if (i < format.size() && format[i] == '.') {
      ++i;
      for (std::size_t digits = 0; i < format.size() && isDigit(format[i]) && digits < 4; ++digits) ++i;
    }
    Length length = Length::Default;
    while (i < format.size() && std::string_view("hlqzjt").find(format[i]) != std::string_view::npos) {
      length = format[i] == 'h' ? Length::Short : Length::Long;
      ++i;
    }
    if (i >= format.size() || next >= count || !fits(format[i], length, arguments[next])) return false;
    ++next;
  }
  return true;
}

// Not constexpr: reaching it while compiling a format stops the build, naming the reason.
inline void formatDirectiveDoesNotFitItsArgument() {}

}  // namespace format_check

template <class... Args>
class BasicFormatString {
 public:
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  consteval BasicFormatString(const Text& text) : text_(text) {  // NOLINT(google-explicit-constructor)
    constexpr format_check::ArgumentType types[] = {format_check::argumentTypeOf<Args>()...,
                                                    {format_check::ArgumentKind::Unchecked, 0}};
    if (!format_check::formatFits(text_, types, sizeof...(Args))) {
      format_check::formatDirectiveDoesNotFitItsArgument();
    }
  }
  BasicFormatString(RuntimeFormat format) : text_(format.text) {}  // NOLINT(google-explicit-constructor)

  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of a function that takes its arguments as `Args...`: deduced from the arguments only.
template <class... Args>
using FormatString = BasicFormatString<std::type_identity_t<Args>...>;

}  // namespace platform
