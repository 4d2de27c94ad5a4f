/*
 * Holds two independent frame stores behind the Transport interface: one grows with each send, the
 * other is drained by receive and emptied by discard_input. Answers must therefore be queued after
 * any discard and before the receive that needs them.
 */
#pragma once
// In-memory link for tests: records what is sent, answers from a queue of frames.
#include <deque>
#include <mutex>
#include <vector>

#include "smd_api.h"
#include "transport.h"

class SMD_API MemoryTransport : public Transport {
 public:
  using Frame = std::vector<std::uint8_t>;

  bool open() override;
  void close() override;
  bool is_open() const override;
  bool send(const std::uint8_t* frame, std::size_t length) override;
  long receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) override;
  void discard_input() override;

  void queue_response(Frame frame);
  std::vector<Frame> sent() const;
  int open_count() const;

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  bool open_ = false;
  int open_count_ = 0;
  std::vector<Frame> sent_;
  std::deque<Frame> responses_;
};
