# Project-wide warning set; our targets link kavex_warnings.
add_library(kavex_warnings INTERFACE)
target_compile_options(kavex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  # GCC 12 reports overlapping copies inside std::string that cannot happen (GCC bug 105329).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
# CI treats warnings as errors in the release build. The sanitizer build's instrumentation makes GCC report
# false uninitialised uses inside the standard library, so there warnings stay warnings.
if(DEFINED ENV{CI} AND NOT KAVEX_SANITIZE)
  target_compile_options(kavex_warnings INTERFACE -Werror)
endif()
