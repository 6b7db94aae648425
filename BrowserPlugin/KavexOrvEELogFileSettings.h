#pragma once
// The product log's files, as every page boundary (the plug-in, the native-messaging host) makes them: one
// definition, so both write the same files into the same folder.

#include <cstdint>

inline constexpr std::int32_t kLogFileSize = 1048576;
inline constexpr std::int32_t kLogFileCount = 30;
inline constexpr const char* kLogNameFormat = "EventEntryApp_%@_.log";
