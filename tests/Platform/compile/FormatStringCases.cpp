// Compiled, not run: each FORMAT_CASE is a slip that must stop the build; case 0 is the control that must
// build, so a broken set-up cannot pass for a refused format.
#include <cstdint>
#include <string>

#include "Platform/Format.h"

int main() {
  const std::int64_t sixtyFour = 1;
  const std::string text = "t";
  (void)sixtyFour;
  (void)text;
#if FORMAT_CASE == 0
  (void)platform::format("%d %@ %s %lld %u %f %p %%", 1, text, "c", sixtyFour, 2U, 1.5, &text);
  (void)platform::format(platform::runtimeFormat("%d"), text);
#elif FORMAT_CASE == 1
  (void)platform::format("%d", sixtyFour);
#elif FORMAT_CASE == 2
  (void)platform::format("%@", 3);
#elif FORMAT_CASE == 3
  (void)platform::format("%@ and %@", text);
#elif FORMAT_CASE == 4
  (void)platform::format("%u", 3);
#elif FORMAT_CASE == 5
  (void)platform::format("50%");
#endif
  return 0;
}
