#pragma once
// kavex-browser's exit statuses, which scripts and tests read.

inline constexpr int kExitPass = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitTimeout = 2;
inline constexpr int kExitLoadFailed = 3;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoDisplay = 4;
