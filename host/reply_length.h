#pragma once
// How long the reply to a request will be, told from the request and the reply's first
// bytes, so that a reader can take exactly that many bytes instead of waiting for the
// line to fall silent (USB adapters hand bytes over in bursts, with pauses far longer than
// the 3.5-character gap inside one reply).
#include <cstddef>
#include <cstdint>

#include "smd_api.h"

// What is known of the reply before it arrives: the request's function and, for a read,
// how many registers it asked for (0: take the count the reply itself gives).
struct ReplyShape {
  std::uint8_t function = 0;  // 3 or 4: read; 6 or 16: write; 0: unknown
  std::uint16_t count = 0;
};

// The least a reply can be: address, function, one byte, CRC (an exception reply).
constexpr std::size_t kMinReplyLength = 5;
// reply_length's answer when the bytes do not fit the request: only silence can end it.
constexpr std::size_t kReplyLengthUnknown = static_cast<std::size_t>(-1);

// The reply's whole length from its first `got` bytes: 0 while too few are in to tell;
// 5 for an exception (function byte with its high bit set); 5 + 2 x count for a read
// (5 + the byte-count field when the count is not known); 8 for a write; otherwise
// kReplyLengthUnknown.
SMD_API std::size_t reply_length(const ReplyShape& shape, const std::uint8_t* head,
                                 std::size_t got);
