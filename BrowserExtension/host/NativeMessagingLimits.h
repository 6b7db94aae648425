#pragma once
// The sizes of native messaging, each named once. A frame is a 4-byte length in the machine's byte order,
// then that many bytes of UTF-8 JSON.

#include <cstddef>

// The most JSON a browser takes from its host in one message: one byte more and it closes the port.
inline constexpr std::size_t kHostToBrowserLimit = 1048576;
// The most JSON the host takes from the browser in one message (Chromium sends at most 64 MiB); a frame
// announcing more is refused and its bytes passed over.
inline constexpr std::size_t kBrowserToHostLimit = std::size_t{64} << 20;
inline constexpr std::size_t kFrameLengthBytes = 4;
