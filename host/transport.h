#pragma once
// A byte link to the meter. One owner at a time: the thread that polls the line.
//
// Every operation leaves its outcome in last_result(): a LinkStatus and, for a failure,
// the operating system's words. A result whose line_lost() is true (hang-up, vanished
// device, I/O error) means the owner should close() the link and open() it again later:
// open() resolves the configured path anew each time. A stop signal given to watch_stop()
// ends every wait of the link (for the first byte, between bytes, for the output to drain)
// with LinkStatus::stopped within milliseconds of being raised.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link_status.h"
#include "reply_length.h"
#include "smd_api.h"

class StopSignal;

class SMD_API Transport {
 public:
  virtual ~Transport();
  // False when the link cannot be opened; last_result() says why (busy names the holder).
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Sends one whole frame; false when the link refused it.
  virtual bool send(const std::uint8_t* frame, std::size_t length) = 0;
  // Receives one frame: waits up to `timeout_ms` for its first byte, then takes bytes until
  // the line falls silent for the inter-frame gap. Returns the frame length, 0 on time-out,
  // -1 on a link error. A frame longer than `capacity` is cut and the rest discarded; a
  // line that never falls silent ends the frame after twice the longest frame's time.
  virtual long receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) = 0;
  // Receives the reply to a request of `shape`: waits up to `timeout_ms` for its first byte,
  // then reads until the reply's length (reply_length) is in, allowing the link's byte
  // time-out between bytes; only a reply that does not fit the request ends at silence.
  // The result's length is the bytes stored (a reply cut short by the byte time-out is
  // handed over as it is, for the frame check to judge); timed_out when nothing came.
  // The default takes receive()'s frame.
  virtual LinkResult receive_reply(std::uint8_t* buffer, std::size_t capacity,
                                   const ReplyShape& shape, int timeout_ms);
  // Drops whatever the link holds unread (stale bytes after a time-out).
  virtual void discard_input() {}
  // What the link threw away since the last call, each with its reason ("response
  // discarded: transaction id 6, expected 7"); a link that tells nothing apart has none.
  virtual std::vector<std::string> take_notes() { return {}; }

  // The outcome of the last open, send or receive.
  const LinkResult& last_result() const { return result_; }
  // Waits end early once `stop` is raised; nullptr: nothing to watch. Not owned.
  void watch_stop(const StopSignal* stop) { stop_ = stop; }

 protected:
  const StopSignal* stop_signal() const { return stop_; }
  bool stop_raised() const;
  // Records `r` as the last result and returns it.
  const LinkResult& set_result(LinkResult r);
  // receive()'s answer for the frame read as `r`: its length, 0 on time-out, -1 on failure.
  static long received_length(const LinkResult& r);

 private:
  LinkResult result_;
  const StopSignal* stop_ = nullptr;
};
