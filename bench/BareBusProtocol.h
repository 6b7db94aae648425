#pragma once
// What the bare baselines say on the bus: the echo process's object and interface, its members, and the
// names its protocol-shaped ping-pong matches on arg0. Shared by the bare echo (BenchBus.h) and the bare
// plug-in, which links nothing of ours.

#include <cstddef>

namespace kavex::bench {

inline constexpr const char* kBarePath = "/com/kavex/bench/Bare";
inline constexpr const char* kBareInterface = "com.kavex.bench.Bare";
// The text alone: "Ping" to the echo, "Pong" back.
inline constexpr const char* kPing = "Ping";
inline constexpr const char* kPong = "Pong";
// The protocol's own body, (s name, a{sv} {KavexJSONStringKey: text}), matched on its name.
inline constexpr const char* kWirePing = "WirePing";
inline constexpr const char* kWirePong = "WirePong";
inline constexpr const char* kWireToEcho = "com.kavex.palisto.ipcnotification.PA";
inline constexpr const char* kWireToNear = "com.kavex.palisto.ipcnotification.EEC";
inline constexpr const char* kWireKey = "KavexJSONStringKey";
inline constexpr std::size_t kTextBytes = 300;

}  // namespace kavex::bench
