/*
 * Converts between RTU frames and Modbus TCP frames and checks response headers. A request loses
 * its CRC and gains a header; a response header is read, compared with the request in flight, and
 * its PDU is then wrapped as an RTU frame again. The functions keep no state, so the caller holds
 * the transaction id and unit to compare with.
 */
#include "mbap_frame.h"

#include <cstring>

#include "modbus_crc.h"
#include "modbus_frame.h"

namespace smd {

namespace {

// Header fields go high byte first: 6 is stored as 00 06.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::size_t rtu_to_mbap(const std::uint8_t* rtu, std::size_t length, std::uint16_t transaction,
                        std::uint8_t* out, std::size_t capacity) {
  // Address, function, CRC at the least; no more than the largest frame.
  if (length < 4 || length > kMaxAdu || capacity < length + 4) return 0;
  // Address and CRC take three bytes: an 8-byte read request has a PDU of 5, a length field of 6
  // and an MBAP form of 12 bytes.
  const std::size_t pdu = length - 3;
  put16(out, transaction);
  put16(out + 2, 0);
  put16(out + 4, static_cast<std::uint16_t>(pdu + 1));
  out[6] = rtu[0];
  std::memcpy(out + kMbapHeaderLength, rtu + 1, pdu);
  return kMbapHeaderLength + pdu;
}

MbapHeader read_mbap_header(const std::uint8_t* head) {
  MbapHeader h;
  h.transaction = get16(head);
  h.protocol = get16(head + 2);
  h.length = get16(head + 4);
  h.unit = head[6];
  return h;
}

MbapMismatch check_mbap_header(const MbapHeader& h, std::uint16_t transaction, std::uint8_t unit) {
  // The first mismatch found is the one reported; protocol and length come before the ids, which
  // mean little if the header itself is malformed.
  if (h.protocol != 0) return MbapMismatch::protocol;
  if (h.length < 2 || h.length > kMaxMbapLength) return MbapMismatch::bad_length;
  if (h.transaction != transaction) return MbapMismatch::transaction;
  if (h.unit != unit) return MbapMismatch::unit;
  return MbapMismatch::none;
}

std::string mbap_mismatch_text(MbapMismatch why, const MbapHeader& h, std::uint16_t transaction,
                               std::uint8_t unit) {
  switch (why) {
    case MbapMismatch::none:
      return "";
    case MbapMismatch::protocol:
      return "protocol id " + std::to_string(h.protocol) + ", expected 0";
    case MbapMismatch::bad_length:
      return "length " + std::to_string(h.length) + " outside 2 to " +
             std::to_string(kMaxMbapLength);
    case MbapMismatch::transaction:
      return "transaction id " + std::to_string(h.transaction) + ", expected " +
             std::to_string(transaction);
    case MbapMismatch::unit:
      return "unit id " + std::to_string(h.unit) + ", expected " + std::to_string(unit);
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::size_t mbap_to_rtu(const MbapHeader& h, const std::uint8_t* pdu, std::uint8_t* out,
                        std::size_t capacity) {
  // The lower bound keeps the subtraction below from wrapping, and the upper one limits the copy:
  // length 254 gives a PDU of 253 and a frame of 256 bytes.
  if (h.length < 2 || h.length > kMaxMbapLength) return 0;
  const std::size_t n = h.length - 1u;
  if (capacity < n + 3) return 0;
  out[0] = h.unit;
  std::memcpy(out + 1, pdu, n);
  // Covers the unit id and the PDU, so both must already be in `out`.
  const std::uint16_t crc = modbus_crc16(out, n + 1);
  // The CRC goes low byte first.
  out[n + 1] = static_cast<std::uint8_t>(crc & 0xFF);
  out[n + 2] = static_cast<std::uint8_t>(crc >> 8);
  return n + 3;
}

}  // namespace smd
