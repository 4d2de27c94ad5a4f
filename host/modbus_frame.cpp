/*
 * Checks RTU responses and builds RTU frames in buffers the caller owns, with no state kept
 * between calls. Both validators run check_common first, then the checks particular to reads or
 * writes, and fill a result struct that is copied out whatever the outcome. The builders lay out
 * address, function and big-endian fields, then have finish add the CRC, low byte first. A builder
 * returns 0 before writing anything when its arguments cannot make a frame.
 */
#include "modbus_frame.h"

#include "modbus_crc.h"

namespace smd {
namespace {

// Needs a length of at least 2, or length - 2 wraps around; check_common refuses short frames
// before it calls this.
bool crc_ok(const std::uint8_t* frame, std::size_t length) {
  const std::uint16_t crc = modbus_crc16(frame, length - 2);
  return frame[length - 2] == (crc & 0xFFu) && frame[length - 1] == (crc >> 8);
}

// The buffer must have room for length + 2 bytes; the builders test their capacity with the CRC
// included.
std::size_t finish(std::uint8_t* out, std::size_t length) {
  const std::uint16_t crc = modbus_crc16(out, length);
  out[length] = static_cast<std::uint8_t>(crc & 0xFFu);
  out[length + 1] = static_cast<std::uint8_t>(crc >> 8);
  return length + 2;
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFFu);
}

// The first checks that every response shares: length, CRC, address, exception bit.
FrameResult check_common(const std::uint8_t* frame, std::size_t length, std::uint8_t address,
                         std::uint8_t* exception_code) {
  // Five bytes make the smallest whole response: address, function, one more byte and the CRC.
  // This test also keeps the reads of frame[0] to frame[2] inside the frame.
  if (frame == nullptr || length < 5) return FrameResult::too_short;
  if (length > kMaxAdu) return FrameResult::too_long;
  // The CRC is checked before any field is used, so a damaged frame is not mistaken for another
  // slave's answer or an exception.
  if (!crc_ok(frame, length)) return FrameResult::bad_crc;
  if (address != 0 && frame[0] != address) return FrameResult::wrong_address;
  if (frame[1] & 0x80u) {
    *exception_code = frame[2];
    return FrameResult::exception;
  }
  return FrameResult::ok;
}

}  // namespace

const char* frame_result_text(FrameResult result) {
  switch (result) {
    case FrameResult::ok:
      return "ok";
    case FrameResult::too_short:
      return "frame too short";
    case FrameResult::too_long:
      return "frame too long";
    case FrameResult::bad_crc:
      return "CRC mismatch";
    case FrameResult::wrong_address:
      return "answer from another slave";
    case FrameResult::exception:
      return "exception response";
    case FrameResult::wrong_function:
      return "unexpected function code";
    case FrameResult::bad_byte_count:
      return "byte count disagrees with frame length";
    case FrameResult::count_mismatch:
      return "register count differs from the request";
  }
  return "unknown";
}

FrameResult check_read_response(const std::uint8_t* frame, std::size_t length,
                                const ResponseExpectation& expect, ReadResponse* out) {
  ReadResponse r;
  FrameResult result = check_common(frame, length, expect.address, &r.exception_code);
  // For any other result the address and function stay 0. The mask drops the exception bit, so
  // 0x83 is reported as function 3.
  if (result == FrameResult::ok || result == FrameResult::exception) {
    r.address = frame[0];
    r.function = static_cast<std::uint8_t>(frame[1] & 0x7Fu);
  }
  // An exception is exactly five bytes long. The exception code stays filled in even when the
  // result changes here.
  if (result == FrameResult::exception && length != 5) result = FrameResult::bad_byte_count;
  if (result == FrameResult::ok) {
    const bool is_read = r.function == 3 || r.function == 4;
    if (!is_read || (expect.function != 0 && r.function != expect.function)) {
      result = FrameResult::wrong_function;
    } else if (frame[2] != length - 5 || (frame[2] & 1u) != 0) {
      // Five bytes surround the data, so a 13-byte frame must declare 8. Registers take two bytes
      // each, so an odd count is wrong as well.
      result = FrameResult::bad_byte_count;
    } else if (expect.count != 0 && frame[2] != 2u * expect.count) {
      // If 4 registers were asked for, 8 data bytes are due, and a consistent frame with 6 ends
      // here.
      result = FrameResult::count_mismatch;
    } else {
      // This points into the caller's frame and is no copy, so it is valid only as long as that
      // buffer is.
      r.data = frame + 3;
      r.byte_count = frame[2];
    }
  }
  if (out != nullptr) *out = r;
  return result;
}

FrameResult check_write_reply(const std::uint8_t* frame, std::size_t length, std::uint8_t address,
                              std::uint8_t function, WriteReply* out) {
  WriteReply r;
  FrameResult result = check_common(frame, length, address, &r.exception_code);
  if (result == FrameResult::ok || result == FrameResult::exception) {
    r.address = frame[0];
    r.function = static_cast<std::uint8_t>(frame[1] & 0x7Fu);
  }
  if (result == FrameResult::exception && length != 5) result = FrameResult::bad_byte_count;
  if (result == FrameResult::ok) {
    if (r.function != function) {
      result = FrameResult::wrong_function;
    } else if (length != 8) {
      // Replies to both kinds of write are eight bytes: address, function, two 16-bit fields and
      // the CRC.
      result = FrameResult::bad_byte_count;
    } else {
      r.reg = be16(frame + 2);
      r.value = be16(frame + 4);
    }
  }
  if (out != nullptr) *out = r;
  return result;
}

std::size_t build_read_request(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                               std::uint8_t function, std::uint16_t start, std::uint16_t count) {
  if (out == nullptr || capacity < 8 || count == 0 || count > kMaxReadRegisters) return 0;
  out[0] = address;
  out[1] = function;
  put16(out + 2, start);
  put16(out + 4, count);
  return finish(out, 6);
}

std::size_t build_write_single(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                               std::uint16_t reg, std::uint16_t value) {
  if (out == nullptr || capacity < 8) return 0;
  out[0] = address;
  out[1] = 6;
  put16(out + 2, reg);
  put16(out + 4, value);
  return finish(out, 6);
}

std::size_t build_write_multiple(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                                 std::uint16_t start, std::uint16_t count,
                                 const std::uint16_t* values) {
  // Seven bytes precede the data and two of CRC follow it, so 3 registers make a frame of 15
  // bytes.
  const std::size_t length = 9u + 2u * count;
  if (out == nullptr || values == nullptr || count == 0 || count > kMaxWriteRegisters ||
      capacity < length) {
    return 0;
  }
  out[0] = address;
  out[1] = 16;
  put16(out + 2, start);
  put16(out + 4, count);
  // The limit of 123 registers keeps this at 246 or less, so it fits in one byte.
  out[6] = static_cast<std::uint8_t>(2u * count);
  for (std::size_t i = 0; i < count; ++i) put16(out + 7 + 2 * i, values[i]);
  return finish(out, 7u + 2u * count);
}

std::size_t build_read_response(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                                std::uint8_t function, const std::uint16_t* registers,
                                std::size_t count) {
  const std::size_t length = 5u + 2u * count;
  // Zero registers are accepted here, unlike in the requests, and give a five-byte frame with a
  // byte count of 0.
  if (out == nullptr || count > kMaxReadRegisters || capacity < length ||
      (count > 0 && registers == nullptr)) {
    return 0;
  }
  out[0] = address;
  out[1] = function;
  out[2] = static_cast<std::uint8_t>(2u * count);
  for (std::size_t i = 0; i < count; ++i) put16(out + 3 + 2 * i, registers[i]);
  return finish(out, 3u + 2u * count);
}

}  // namespace smd
