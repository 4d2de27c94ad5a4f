#pragma once
// Modbus RTU frames: the one response validator and the request builders.
#include <cstddef>
#include <cstdint>

namespace smd {

constexpr std::size_t kMaxAdu = 256;  // largest RTU frame
constexpr std::size_t kMaxReadRegisters = 125;
constexpr std::size_t kMaxWriteRegisters = 123;

// One documented result per outcome; checks run in exactly this order:
// length, CRC, address, exception bit, function, byte count against the frame, then
// against the request.
enum class FrameResult {
  ok,
  too_short,       // fewer bytes than the smallest frame of its kind
  too_long,        // more than kMaxAdu bytes
  bad_crc,         // CRC-16 over the frame does not match its last two bytes
  wrong_address,   // another slave answered
  exception,       // function code with 0x80: the meter refused the request
  wrong_function,  // not the function that was asked for
  bad_byte_count,  // the count field disagrees with the frame's length, or is odd
  count_mismatch,  // well formed, but not the number of registers that was asked for
};

const char* frame_result_text(FrameResult result);

// What the host knows of the outstanding request; zero fields are not checked.
struct ResponseExpectation {
  std::uint8_t address = 0;   // 0: any slave
  std::uint8_t function = 0;  // 0: any read (3 or 4)
  std::uint16_t count = 0;    // registers asked for; 0: unknown
};

struct ReadResponse {
  std::uint8_t address = 0;
  std::uint8_t function = 0;
  std::uint8_t exception_code = 0;     // set when the result is `exception`
  const std::uint8_t* data = nullptr;  // register data, big-endian pairs as on the wire
  std::size_t byte_count = 0;
};

// Validates a response to a read (function 3 or 4); never trusts the count field.
FrameResult check_read_response(const std::uint8_t* frame, std::size_t length,
                                const ResponseExpectation& expect, ReadResponse* out);

struct WriteReply {
  std::uint8_t address = 0;
  std::uint8_t function = 0;  // 6 or 16
  std::uint8_t exception_code = 0;
  std::uint16_t reg = 0;    // register address echoed
  std::uint16_t value = 0;  // function 6: the value echoed; function 16: the count confirmed
};

// Validates the reply to a write request of `function` (6 or 16) sent to `address` (0: any).
FrameResult check_write_reply(const std::uint8_t* frame, std::size_t length, std::uint8_t address,
                              std::uint8_t function, WriteReply* out);

// Request builders; each returns the frame length written to `out` (CRC included), 0 when the
// request cannot be formed (count out of range, buffer too small).
std::size_t build_read_request(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                               std::uint8_t function, std::uint16_t start, std::uint16_t count);
std::size_t build_write_single(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                               std::uint16_t reg, std::uint16_t value);
std::size_t build_write_multiple(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                                 std::uint16_t start, std::uint16_t count,
                                 const std::uint16_t* values);

// A slave's answer to a read, from registers in host order: for tests and demonstrations.
std::size_t build_read_response(std::uint8_t* out, std::size_t capacity, std::uint8_t address,
                                std::uint8_t function, const std::uint16_t* registers,
                                std::size_t count);

inline std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace smd
