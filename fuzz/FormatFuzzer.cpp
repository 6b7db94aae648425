// The format language with formats known only at run time: any format text with typed arguments gives a
// text or nothing, never undefined behaviour. A single number directive is also checked against printf in
// the C locale, which the language follows for numbers.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "Platform/Format.h"
#include "fuzz/FuzzEnvironment.h"

namespace {

using kavex::fuzz::fail;

// The length is unknown in advance: "%.400f" of a value near 1e308 runs to about 710 characters.
// So snprintf runs twice, first to measure and then to fill a string of that size.
std::string printfText(const std::string& format, double value) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  const int needed = std::snprintf(nullptr, 0, format.c_str(), value);
  // snprintf's count leaves out the closing NUL, hence the extra byte, which pop_back() drops
  // again: "%5.1f" of 2.5 measures 5, gets 6 bytes and returns 5. A negative count, its error
  // result, gives an empty text.
  std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0) + 1, '\0');
  std::snprintf(text.data(), text.size(), format.c_str(), value);
#pragma clang diagnostic pop
  text.pop_back();
  return text;
}

// T must be the type the conversion reads, int32_t for d and i, uint32_t for u, x, X and o, since
// snprintf can't check it.
template <class T>
std::string printfInteger(const std::string& format, T value) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  // Callers keep width and precision to 40, so the longest text is 40 digits plus a sign or "0x",
  // and nothing is cut. A larger maximum needs a larger buffer.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format.c_str(), value);
#pragma clang diagnostic pop
  return buffer;
}

// "%" with flags, width and precision from the input (as printf takes them) and no conversion yet.
std::string consumeDirectiveStart(FuzzedDataProvider& in, int maximum) {
  std::string directive = "%";
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  for (int i = 0; i < 5; ++i) {
    // Bits 0 to 4 each add one flag and the upper three are ignored: 5 (bits 0 and 2) gives "%- ".
    if ((flags >> i) & 1) directive += "-+ #0"[i];
  }
  // A width of 0 is written as "0", which printf reads as the zero flag.
  if (in.ConsumeBool()) directive += std::to_string(in.ConsumeIntegralInRange(0, maximum));
  if (in.ConsumeBool()) directive += "." + std::to_string(in.ConsumeIntegralInRange(0, maximum));
  return directive;
}

void checkAgainstPrintf(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    const std::string directive = consumeDirectiveStart(in, 400) + "feEgG"[in.ConsumeIntegralInRange(0, 4)];
    const double value = in.ConsumeFloatingPoint<double>();
    const std::optional<std::string> ours = platform::format(platform::runtimeFormat(directive), value);
    // Tested on its own because the next check dereferences the result. The integer branches
    // compare the optional itself, so there an absent result already counts as a difference.
    if (!ours) fail("a number directive refused its number");
    if (*ours != printfText(directive, value)) {
      std::fprintf(stderr, "format %s: ours [%s], printf [%s]\n", directive.c_str(), ours->c_str(),
                   printfText(directive, value).c_str());
      fail("a number differs from printf");
    }
  } else if (in.ConsumeBool()) {
    const std::string directive = consumeDirectiveStart(in, 40) + "di"[in.ConsumeIntegralInRange(0, 1)];
    const auto value = in.ConsumeIntegral<std::int32_t>();
    if (platform::format(platform::runtimeFormat(directive), value) != printfInteger(directive, value))
      fail("an integer differs from printf");
  } else {
    const std::string directive = consumeDirectiveStart(in, 40) + "uxXo"[in.ConsumeIntegralInRange(0, 3)];
    const auto value = in.ConsumeIntegral<std::uint32_t>();
    if (platform::format(platform::runtimeFormat(directive), value) != printfInteger(directive, value))
      fail("an unsigned integer differs from printf");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // An exhausted provider returns the lowest value, so an empty input comes here too and checks
  // "%u" with 0.
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    checkAgainstPrintf(in);
    return 0;
  }
  const std::string text = in.ConsumeRandomLengthString(64);
  // Never filled, so that a directive can meet an absent text, as it can meet a null C string or
  // pointer below.
  const std::optional<std::string> absent;
  const char* cstring = in.ConsumeBool() ? "c text" : nullptr;
  const auto small = in.ConsumeIntegral<std::int32_t>();
  const auto large = in.ConsumeIntegral<std::int64_t>();
  const auto unsignedSmall = in.ConsumeIntegral<std::uint32_t>();
  const auto unsignedLarge = in.ConsumeIntegral<std::uint64_t>();
  const double number = in.ConsumeFloatingPoint<double>();
  const char character = in.ConsumeIntegral<char>();
  const void* pointer = in.ConsumeBool() ? static_cast<const void*>(&size) : nullptr;
  // Takes all the bytes left, so it must come after the other values are drawn.
  const std::string format = in.ConsumeRemainingBytesAsString();
  const std::optional<std::string> result =
      platform::format(platform::runtimeFormat(format), text, absent, cstring, small, large, unsignedSmall,
                       unsignedLarge, number, character, pointer, in.remaining_bytes() > 0);
  // A result holds at least the format's plain text, and is absent only when a directive is there.
  if (!result && format.find('%') == std::string::npos) fail("a format without directives gave nothing");
  return 0;
}
