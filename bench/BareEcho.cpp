// The bare echo process on the session bus of its environment, for the bare plug-in in a real browser:
// answers "Ping" with "Pong" and the protocol-shaped "WirePing" with "WirePong", until it is ended.

#include <cstdio>
#include <exception>

#include "bench/BenchBus.h"

int main() {
  try {
    kavex::bench::runBareEcho();
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "kavex-bare-echo: %s\n", e.what());
    return 1;
  }
}
