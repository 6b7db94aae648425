#pragma once
// The five log levels; any other value passes through the pipeline unchanged.

#include <cstdint>

using QelLogLevel = std::int32_t;

inline constexpr QelLogLevel QelLogLevelTrace = 1;
inline constexpr QelLogLevel QelLogLevelDebug = 2;
inline constexpr QelLogLevel QelLogLevelInfo = 3;
inline constexpr QelLogLevel QelLogLevelError = 4;
inline constexpr QelLogLevel QelLogLevelAssert = 5;
