/*
 * Expands printf-style formats, with "%@" for texts, into a std::string or a LineBuffer; each
 * argument carries its own kind, so a directive is checked against it before anything is read.
 * appendFormatTo copies the literal text, has parseDirective split each directive into a
 * Directive, and hands that with the next argument to appendArgument, which picks a writer for
 * texts, integers or doubles. Arguments are used up from left to right, and any left over are
 * ignored. The result is all or nothing: a directive that is malformed, lacks an argument or does
 * not fit puts the output back to its former length.
 */
#include "Platform/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Platform/Utf8.h"

namespace platform {
namespace {

// One parsed directive. -1 means that no width or precision was given, which differs from a
// precision of 0. `flags` is a view into the format, so the format must outlive it.
struct Directive {
  std::string_view flags;
  int width = -1;
  int precision = -1;
  enum class Length : std::uint8_t { Default, Short, Long } length = Length::Default;
  char conversion = 0;
};

// Parses the directive after a '%'; answers the number of characters consumed, 0 when malformed.
std::size_t parseDirective(std::string_view text, Directive& directive) {
  // For "-08.3lf" this finds the flags "-0", width 8, precision 3, length Long and conversion 'f',
  // and answers 7. Whether the conversion character is a known one is left to the check in
  // appendArgument.
  std::size_t i = 0;
  const std::size_t flagsStart = i;
  while (i < text.size() && std::string_view("-+ #0").find(text[i]) != std::string_view::npos) ++i;
  directive.flags = text.substr(flagsStart, i - flagsStart);
  auto readNumber = [&](int& value) {
    // Four digits at most keep the value within 9999, so from_chars cannot overflow; a fifth digit
    // would be read as the conversion character. Without digits `value` keeps what it held.
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) ++i;
    if (i == start) return false;
    std::from_chars(text.data() + start, text.data() + i, value);
    return true;
  };
  readNumber(directive.width);
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A point without digits means precision 0, so "%.f" writes 2.7 as "3".
    directive.precision = 0;
    readNumber(directive.precision);
  }
  while (i < text.size()) {
    const char c = text[i];
    // Length letters may repeat and the last one decides, so "hh" is Short and "ll" is Long.
    if (c == 'h') {
      directive.length = Directive::Length::Short;
    } else if (c == 'l' || c == 'q' || c == 'z' || c == 'j' || c == 't') {
      directive.length = Directive::Length::Long;
    } else {
      break;
    }
    ++i;
  }
  if (i >= text.size()) return 0;
  directive.conversion = text[i];
  return i + 1;
}

bool hasFlag(const Directive& directive, char flag) {
  return directive.flags.find(flag) != std::string_view::npos;
}

// Precision and width count characters, as a reader sees them, so a cut never splits a UTF-8 sequence.
template <class Out>
void appendPadded(Out& out, std::string_view text, const Directive& directive) {
  // The '0' flag has no effect here: padding is always spaces.
  const std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
  if (directive.precision < 0 && width == 0) {
    out.append(text);
    return;
  }
  // Without a precision the limit is the byte count, which the number of characters cannot exceed,
  // so nothing is cut.
  const Utf8Prefix kept = utf8Prefix(
      text, directive.precision >= 0 ? static_cast<std::size_t>(directive.precision) : text.size());
  text = text.substr(0, kept.bytes);
  const std::size_t padding = width > kept.characters ? width - kept.characters : 0;
  if (!hasFlag(directive, '-')) out.append(padding, ' ');
  out.append(text);
  if (hasFlag(directive, '-')) out.append(padding, ' ');
}

// The longest digits that a double takes: 309 integer digits, the point and 9999 decimals, or an exponent.
constexpr std::size_t kLongestDigits = 10'400;

int exponentOf(std::string_view scientific) {
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  // Starts two past the 'e' to skip the sign, which to_chars always writes and from_chars would
  // refuse when it is '+'. "1.5e-05" gives 5, then -5.
  std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
  return scientific[e + 1] == '-' ? -exponent : exponent;
}

// Floating-point numbers are written with std::to_chars, which ignores the locale (log lines use "." whatever
// the host chose), and given printf's flags and width here.
template <class Out>
void appendDouble(Out& out, const Directive& directive, double value) {
  const char conversion = directive.conversion;
  const bool alternate = hasFlag(directive, '#');
  const bool finite = std::isfinite(value);
  // Digits are made from the magnitude and the sign is added later from the sign bit, so -0.0
  // keeps its minus and zeros can go between sign and digits.
  const double magnitude = std::fabs(value);
  int precision = directive.precision >= 0 ? directive.precision : 6;
  std::chars_format style = std::chars_format::fixed;
  if (conversion == 'e' || conversion == 'E') style = std::chars_format::scientific;
  if (conversion == 'g' || conversion == 'G') {
    style = std::chars_format::general;
    // Under %g the precision counts significant digits, so 0 means 1; the "%#g" branch below also
    // subtracts 1 from it and must not go negative.
    precision = std::max(precision, 1);
  }

  char small[80];
  std::string large;  // only for a precision in the hundreds
  std::string_view digits;
  auto print = [&](std::chars_format how, int places) {
    auto result = std::to_chars(small, small + sizeof small, magnitude, how, places);
    if (result.ec == std::errc()) {
      digits = std::string_view(small, static_cast<std::size_t>(result.ptr - small));
      return;
    }
    // Also reached by large magnitudes: 1e100 under "%f" has 101 integer digits. `digits` then
    // views `large`, which is why both buffers are declared outside the lambda.
    large.assign(kLongestDigits, '\0');
    result = std::to_chars(large.data(), large.data() + large.size(), magnitude, how, places);
    digits = std::string_view(large.data(), static_cast<std::size_t>(result.ptr - large.data()));
  };
  if (style == std::chars_format::general && alternate && finite) {
    // "%#g" keeps its trailing zeros: the style that "%g" would pick, with all its places.
    print(std::chars_format::scientific, precision - 1);
    // The exponent is read after rounding, which can raise it. With precision 6, 100 prints as
    // "1.00000e+02", so it is printed again with 6 - 1 - 2 = 3 places as "100.000"; 999999.5
    // rounds to "1.00000e+06" and stays scientific.
    const int exponent = exponentOf(digits);
    if (exponent >= -4 && exponent < precision) print(std::chars_format::fixed, precision - 1 - exponent);
  } else {
    print(style, precision);
  }
  // "#" always writes the point, before the exponent if there is one.
  const bool addPoint = alternate && finite && digits.find('.') == std::string_view::npos;
  // Without an exponent the point goes at the end: "%#.0f" writes 3 as "3.", while "%#.0e" writes
  // 300 as "3.e+02".
  const std::size_t pointAt = std::min(digits.find('e'), digits.size());

  std::string_view sign;
  if (std::signbit(value)) {
    sign = "-";
  } else if (hasFlag(directive, '+')) {
    sign = "+";
  } else if (hasFlag(directive, ' ')) {
    sign = " ";
  }
  const std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
  const std::size_t length = sign.size() + digits.size() + (addPoint ? 1 : 0);
  const std::size_t padding = width > length ? width - length : 0;
  const bool left = hasFlag(directive, '-');
  // '-' overrides '0', and infinity and NaN are padded with spaces. Otherwise the zeros follow the
  // sign: "%08.2f" writes -3.5 as "-0003.50".
  const bool zeros = !left && hasFlag(directive, '0') && finite;
  if (!left && !zeros) out.append(padding, ' ');
  out.append(sign);
  if (zeros) out.append(padding, '0');
  // Marks where this number's digits begin, so that raising the case leaves earlier output alone;
  // it also turns "inf" and "nan" into capitals.
  const std::size_t digitsStart = out.size();
  out.append(digits.substr(0, pointAt));
  if (addPoint) out.push_back('.');
  out.append(digits.substr(pointAt));
  if (conversion == 'F' || conversion == 'E' || conversion == 'G') {
    for (std::size_t i = digitsStart; i < out.size(); ++i) {
      if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
  if (left) out.append(padding, ' ');
}

// Integers with options go through snprintf with a directive that we rebuilt ourselves from
// validated parts, so the C library only ever sees a format that matches its argument.
// Each flag goes in once, so a run of repeated flags cannot outgrow `libcFormat`; width and precision have at
// most four digits each (parseDirective), and the output is measured first, so a wide field is never cut
// short.
template <class Out, class T>
void appendWithLibc(Out& out, const Directive& directive, const char* length, T value) {
  char libcFormat[32];
  char* p = libcFormat;
  *p++ = '%';
  for (const char flag : std::string_view("-+ #0")) {
    if (hasFlag(directive, flag)) *p++ = flag;
  }
  if (directive.width >= 0) p += std::snprintf(p, 8, "%d", directive.width);
  if (directive.precision >= 0) p += std::snprintf(p, 8, ".%d", directive.precision);
  for (; *length != 0; ++length) *p++ = *length;
  *p++ = directive.conversion;
  *p = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char buffer[128];
  const int needed = std::snprintf(buffer, sizeof buffer, libcFormat, value);
  // Zero is a valid outcome, not only a failure: "%.0d" writes nothing for the value 0.
  if (needed <= 0) return;
  const auto size = static_cast<std::size_t>(needed);
  if (size < sizeof buffer) {
    out.append(buffer, size);
    return;
  }
  const std::size_t start = out.size();
  // Makes room for the terminating null that snprintf writes as well; the second resize drops it
  // again.
  out.resize(start + size + 1);
  (void)std::snprintf(out.data() + start, size + 1, libcFormat, value);
  out.resize(start + size);
#pragma GCC diagnostic pop
}

// The length letters do not count as options: they matter only to the check in appendArgument, and
// the value is never narrowed to them.
bool plain(const Directive& directive) {
  return directive.flags.empty() && directive.width < 0 && directive.precision < 0;
}

template <class Out, class T>
void appendInteger(Out& out, const Directive& directive, T value, int base) {
  if (plain(directive)) {
    // Enough for any 64-bit value, which takes at most 22 digits in octal.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    if (directive.conversion == 'X') {
      for (char* c = buffer; c != result.ptr; ++c) {
        if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
      }
    }
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
    return;
  }
  if constexpr (std::is_signed_v<T>) {
    // `base` plays no part on this path, where the conversion character decides it. The value is
    // widened to match the fixed "ll".
    appendWithLibc(out, directive, "ll", static_cast<long long>(value));
  } else {
    appendWithLibc(out, directive, "ll", static_cast<unsigned long long>(value));
  }
}

format_check::ArgumentType argumentType(const FormatArgument& argument) {
  using Kind = FormatArgument::Kind;
  using format_check::ArgumentKind;
  switch (argument.kind()) {
    case Kind::Text:
    case Kind::AbsentText:
    case Kind::CString:
      // A null or absent text is still of the text kind for the check; appendArgument then writes
      // "(null)".
      return {ArgumentKind::Text, 0};
    case Kind::Signed:
      return {ArgumentKind::Signed, argument.width()};
    case Kind::Unsigned:
      return {ArgumentKind::Unsigned, argument.width()};
    case Kind::Pointer:
      return {ArgumentKind::Pointer, sizeof(void*)};
    case Kind::Double:
      return {ArgumentKind::Double, sizeof(double)};
  }
  return {ArgumentKind::Unchecked, 0};
}

format_check::Length lengthOf(const Directive& directive) {
  switch (directive.length) {
    case Directive::Length::Short:
      return format_check::Length::Short;
    case Directive::Length::Long:
      return format_check::Length::Long;
    case Directive::Length::Default:
      break;
  }
  return format_check::Length::Default;
}

// Appends one argument; false when the directive does not fit it.
template <class Out>
bool appendArgument(Out& out, const Directive& directive, const FormatArgument& argument) {
  // Must come before the switch, whose cases read the argument by the conversion alone and whose
  // default takes whatever is left as a double.
  if (!format_check::fits(directive.conversion, lengthOf(directive), argumentType(argument))) return false;
  using Kind = FormatArgument::Kind;
  switch (directive.conversion) {
    case '@':
    case 's':
      if (argument.kind() == Kind::Text) {
        appendPadded(out, argument.text(), directive);
      } else if (argument.kind() == Kind::CString && argument.cstring() != nullptr) {
        appendPadded(out, argument.cstring(), directive);
      } else {
        appendPadded(out, "(null)", directive);
      }
      return true;
    case 'd':
    case 'i':
      appendInteger(out, directive, argument.signedValue(), 10);
      return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      appendInteger(out, directive, argument.unsignedValue(),
                    directive.conversion == 'u'   ? 10
                    : directive.conversion == 'o' ? 8
                                                  : 16);
      return true;
    case 'c': {
      // Only the lowest byte is kept, so 321 is written as 'A' (65).
      const char character = static_cast<char>(argument.signedValue());
      appendPadded(out, std::string_view(&character, 1), directive);
      return true;
    }
    case 'p': {
      // A fresh directive without options makes appendInteger write bare hex digits; the caller's
      // width then covers "0x" and digits together. A null pointer becomes "0x0".
      Directive hex;
      hex.conversion = 'x';
      std::string digits = "0x";
      appendInteger(digits, hex, reinterpret_cast<std::uintptr_t>(argument.pointer()), 16);
      appendPadded(out, digits, directive);
      return true;
    }
    default:  // the floating-point conversions, the only others that fit
      appendDouble(out, directive, argument.doubleValue());
      return true;
  }
}

template <class Out>
bool appendFormatTo(Out& out, std::string_view format, FormatArguments arguments) {
  // The one format of nearly every log line: a text as it stands.
  if (format == "%@" && !arguments.empty()) {
    const FormatArgument& text = arguments[0];
    if (text.kind() == FormatArgument::Kind::Text) {
      out.append(text.text());
      return true;
    }
    if (text.kind() == FormatArgument::Kind::AbsentText) {
      out.append(std::string_view("(null)"));
      return true;
    }
  }
  // Kept for a failure further on, which must also take back literal text and arguments already
  // written.
  const std::size_t originalSize = out.size();
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    // "%%" uses up no argument. A single '%' at the very end goes on to parseDirective, which
    // answers 0 for the empty rest.
    if (percent + 1 < format.size() && format[percent + 1] == '%') {
      out.push_back('%');
      i = percent + 2;
      continue;
    }
    Directive directive;
    const std::size_t consumed = parseDirective(format.substr(percent + 1), directive);
    if (consumed == 0 || next >= arguments.size() || !appendArgument(out, directive, arguments[next])) {
      out.resize(originalSize);
      return false;
    }
    ++next;
    // In "a%5db" the '%' is at 1 and "5d" takes 2 characters, so the scan goes on at 4, the 'b'.
    i = percent + 1 + consumed;
  }
  return true;
}

}  // namespace

// On false, `out` holds just what it held before the call, so the caller can append something else
// in its place.
bool appendFormat(std::string& out, std::string_view format, FormatArguments arguments) {
  return appendFormatTo(out, format, arguments);
}

bool appendFormat(LineBuffer& out, std::string_view format, FormatArguments arguments) {
  return appendFormatTo(out, format, arguments);
}

// Absent means that the format and its arguments do not match; an empty format gives an empty
// string instead.
std::optional<std::string> formatWithArguments(std::string_view format, FormatArguments arguments) {
  std::string out;
  out.reserve(format.size() + 32);
  if (!appendFormat(out, format, arguments)) return std::nullopt;
  return out;
}

}  // namespace platform
