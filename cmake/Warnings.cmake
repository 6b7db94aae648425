# Project-wide warning set; applied to our own targets through kavex_warnings().
add_library(kavex_warnings INTERFACE)
target_compile_options(kavex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(DEFINED ENV{CI})
  target_compile_options(kavex_warnings INTERFACE -Werror)
endif()
