#pragma once
// A byte link to the meter. One owner at a time: the thread that polls the line.
#include <cstddef>
#include <cstdint>

#include "smd_api.h"

class SMD_API Transport {
 public:
  virtual ~Transport();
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
  // Drops whatever the link holds unread (stale bytes after a time-out).
  virtual void discard_input() {}
};
