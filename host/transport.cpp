/*
 * Keeps a link's last result and stop signal, and supplies a default receive_reply() that turns
 * receive()'s length into a LinkResult.
 */
#include "transport.h"

#include <utility>

#include "stop_signal.h"

Transport::~Transport() = default;

LinkResult Transport::receive_reply(std::uint8_t* buffer, std::size_t capacity,
                                    const ReplyShape& /*shape*/, int timeout_ms) {
  const long n = receive(buffer, capacity, timeout_ms);
  if (n > 0) {
    LinkResult r;
    r.length = static_cast<std::size_t>(n);
    return set_result(r);
  }
  if (n == 0) return set_result(LinkResult::failure(LinkStatus::timed_out, ""));
  // receive() reported a failure but left an ok result, which would pass for success; a failure it
  // did record is returned unchanged.
  if (result_.ok()) return set_result(LinkResult::failure(LinkStatus::io_error, ""));
  return result_;
}

long Transport::received_length(const LinkResult& r) {
  if (r.ok()) return static_cast<long>(r.length);
  return r.status == LinkStatus::timed_out ? 0 : -1;
}

bool Transport::stop_raised() const {
  return stop_ != nullptr && stop_->raised();
}

const LinkResult& Transport::set_result(LinkResult r) {
  result_ = std::move(r);
  return result_;
}
