/*
 * Carries RTU frames over a TCP link by swapping their address and CRC for an MBAP header on send
 * and back again on receive. send records the transaction id and unit id that receive_reply holds
 * each incoming header against, so a request must go out before a reply can be awaited. Answers
 * that do not match are dropped with a note, and the notes pile up until take_notes collects them.
 */
#include "modbus_tcp_transport.h"

#include <algorithm>
#include <utility>

#include "modbus_frame.h"

bool ModbusTcpTransport::send(const std::uint8_t* frame, std::size_t length) {
  // The MBAP header takes seven bytes where RTU spends three on address and CRC, so the largest
  // frame grows by four.
  std::uint8_t mbap[smd::kMaxAdu + 4];
  // The new id is stored only once the frame has been converted, so a refused request leaves the
  // one in flight as it was. The cast wraps 65535 to 0.
  const std::uint16_t next = static_cast<std::uint16_t>(transaction_ + 1);
  const std::size_t n = smd::rtu_to_mbap(frame, length, next, mbap, sizeof mbap);
  if (n == 0) {
    set_result(LinkResult::failure(LinkStatus::io_error, where() + ": no request to send"));
    return false;
  }
  transaction_ = next;
  unit_ = frame[0];
  in_flight_ = true;
  return write_all(mbap, n);
}

long ModbusTcpTransport::receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) {
  return received_length(receive_reply(buffer, capacity, ReplyShape{}, timeout_ms));
}

bool ModbusTcpTransport::read_exact(std::uint8_t* buffer, std::size_t length,
                                    Clock::time_point deadline, const char* what) {
  std::size_t got = 0;
  // A TCP read may bring fewer bytes than asked for, so reading goes on until the length is
  // reached, with one deadline for all rounds.
  while (got < length) {
    const std::size_t n = read_some(buffer + got, length - got, deadline);
    if (n == 0) {
      // Only a timeout partway through gets this message; otherwise the result already set stands.
      if (got > 0 && last_result().status == LinkStatus::timed_out) {
        set_result(LinkResult::failure(
            LinkStatus::timed_out, where() + ": " + what + " cut short: " + std::to_string(got) +
                                       " of " + std::to_string(length) + " bytes"));
      }
      return false;
    }
    got += n;
  }
  return true;
}

void ModbusTcpTransport::discard(const std::string& why) {
  notes_.push_back("response discarded: " + why);
}

std::vector<std::string> ModbusTcpTransport::take_notes() {
  return std::exchange(notes_, {});
}

LinkResult ModbusTcpTransport::receive_reply(std::uint8_t* buffer, std::size_t capacity,
                                             const ReplyShape& shape, int timeout_ms) {
  if (!is_open()) return set_result(LinkResult::failure(LinkStatus::not_open, where()));
  // With no request outstanding there is no reply to wait for, so this reports a timeout at once.
  if (!in_flight_) return set_result(LinkResult::failure(LinkStatus::timed_out, ""));
  // Fixed once before the loop, so a run of wrong answers cannot stretch the wait. A negative
  // timeout counts as 0.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  for (;;) {
    std::uint8_t head[smd::kMbapHeaderLength];
    if (!read_exact(head, sizeof head, deadline, "header")) return last_result();
    const smd::MbapHeader h = smd::read_mbap_header(head);
    const smd::MbapMismatch why = smd::check_mbap_header(h, transaction_, unit_);
    if (why == smd::MbapMismatch::protocol || why == smd::MbapMismatch::bad_length) {
      // Where this frame ends cannot be told: what the connection holds goes with it.
      discard(smd::mbap_mismatch_text(why, h, transaction_, unit_));
      drop_input();
      continue;
    }
    // The function and, for a read, its byte count, then the rest; never more than the
    // length field says, which is at most the largest frame.
    std::uint8_t pdu[smd::kMaxMbapLength];
    // The length field also counts the unit id, which was read with the header. A reply with one
    // register has length 5 and a body of 4.
    const std::size_t body = h.length - 1u;
    const std::size_t first = std::min<std::size_t>(2, body);
    if (!read_exact(pdu, first, deadline, "response")) return last_result();
    const std::uint8_t rtu_head[3] = {h.unit, pdu[0], first > 1 ? pdu[1] : std::uint8_t{0}};
    const std::size_t rtu_length = reply_length(shape, rtu_head, 1 + first);
    // RTU adds the address and two CRC bytes to the body, hence body + 3. Comparing before the
    // rest is read keeps a wrong length field from holding the wait for bytes that may not come.
    if (why == smd::MbapMismatch::none && rtu_length != 0 && rtu_length != kReplyLengthUnknown &&
        rtu_length != body + 3) {
      discard("length " + std::to_string(h.length) + ", the reply to this request takes " +
              std::to_string(rtu_length - 2));
      drop_input();
      continue;
    }
    // An answer with the wrong transaction or unit id is still read to its end, so that the next
    // read starts at a header.
    if (!read_exact(pdu + first, body - first, deadline, "response")) return last_result();
    if (why != smd::MbapMismatch::none) {
      discard(smd::mbap_mismatch_text(why, h, transaction_, unit_));
      continue;
    }
    const std::size_t n = smd::mbap_to_rtu(h, pdu, buffer, capacity);
    if (n == 0) {
      return set_result(
          LinkResult::failure(LinkStatus::io_error, where() + ": response larger than the buffer"));
    }
    // Cleared only after a matching reply has been converted, so after a timeout a further call
    // can still wait for the same request.
    in_flight_ = false;
    LinkResult r;
    r.length = n;
    return set_result(r);
  }
}
