/*
 * Works out from the first bytes of an RTU reply how long the whole frame is, with 0 meaning that
 * more bytes are needed first.
 */
#include "reply_length.h"

std::size_t reply_length(const ReplyShape& shape, const std::uint8_t* head, std::size_t got) {
  if (got < 2) return 0;
  const std::uint8_t function = head[1];
  if ((function & 0x80) != 0) return kMinReplyLength;
  if (shape.function == 0 || function != shape.function) return kReplyLengthUnknown;
  switch (function) {
    case 3:
    case 4:
      // A known register count takes precedence over the reply's own byte count; 2 registers make
      // 9 bytes.
      if (shape.count != 0) return 5 + 2 * static_cast<std::size_t>(shape.count);
      if (got < 3) return 0;
      return 5 + static_cast<std::size_t>(head[2]);
    case 6:
    case 16:
      return 8;
    default:
      return kReplyLengthUnknown;
  }
}
