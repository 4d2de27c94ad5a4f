#pragma once
// Modbus TCP framing: the MBAP header (transaction id, protocol id 0, length, unit id) in
// place of the RTU address and CRC. The devices keep seeing RTU frames: a request is turned
// into its MBAP form on the way out and each response back into the RTU frame of the same
// content, CRC computed, on the way in.
#include <cstddef>
#include <cstdint>
#include <string>

namespace smd {

constexpr std::size_t kMbapHeaderLength = 7;  // transaction 2, protocol 2, length 2, unit 1
// The largest length field: the unit id and a PDU of an RTU frame of kMaxAdu bytes.
constexpr std::size_t kMaxMbapLength = 254;

struct MbapHeader {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;  // the bytes after the length field: unit id and PDU
  std::uint8_t unit = 0;
};

// The MBAP form of the RTU frame `rtu` (address, PDU, CRC) into `out` under `transaction`;
// its length (the RTU length + 4), or 0 when `rtu` is no frame or `out` too small. The CRC
// is dropped unchecked: the frame is this host's own.
std::size_t rtu_to_mbap(const std::uint8_t* rtu, std::size_t length, std::uint16_t transaction,
                        std::uint8_t* out, std::size_t capacity);

// The header at the front of `head` (kMbapHeaderLength bytes).
MbapHeader read_mbap_header(const std::uint8_t* head);

// Why a response header does not belong to the request in flight.
enum class MbapMismatch {
  none,
  protocol,     // protocol id not 0
  bad_length,   // below unit id + function, or beyond the largest frame
  transaction,  // another request's answer (late, or repeated)
  unit,         // another unit answered
};

// Checks `h` against the request sent with `transaction` to `unit`.
MbapMismatch check_mbap_header(const MbapHeader& h, std::uint16_t transaction, std::uint8_t unit);
// "transaction id 6, expected 7": the mismatch in numbers.
std::string mbap_mismatch_text(MbapMismatch why, const MbapHeader& h, std::uint16_t transaction,
                               std::uint8_t unit);

// The RTU frame of the response whose header is `h` and whose PDU is `pdu` (h.length - 1
// bytes): unit id as address, the PDU, a CRC computed. Its length, or 0 when it does not
// fit `capacity`.
std::size_t mbap_to_rtu(const MbapHeader& h, const std::uint8_t* pdu, std::uint8_t* out,
                        std::size_t capacity);

}  // namespace smd
