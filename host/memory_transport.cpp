/*
 * Keeps sent frames in one list and answers receives from a separate queue that queue_response
 * fills. Nothing ties an answer to a request, so the order of queueing decides what each receive
 * returns. One mutex covers all the state, so one thread may queue or inspect frames while another
 * uses the link.
 */
#include "memory_transport.h"

#include <algorithm>
#include <cstring>

bool MemoryTransport::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  ++open_count_;
  return true;
}

void MemoryTransport::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

bool MemoryTransport::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool MemoryTransport::send(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.emplace_back(frame, frame + length);
  return true;
}

long MemoryTransport::receive(std::uint8_t* buffer, std::size_t capacity, int /*timeout_ms*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing queued this returns 0 at once; the timeout is not waited out.
  if (responses_.empty()) return 0;
  Frame frame = std::move(responses_.front());
  responses_.pop_front();
  // A frame longer than the buffer is cut, and its tail is lost because the whole frame has
  // already left the queue.
  const std::size_t n = std::min(capacity, frame.size());
  if (n > 0) std::memcpy(buffer, frame.data(), n);
  return static_cast<long>(n);
}

void MemoryTransport::discard_input() {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_.clear();
}

void MemoryTransport::queue_response(Frame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_.push_back(std::move(frame));
}

std::vector<MemoryTransport::Frame> MemoryTransport::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

int MemoryTransport::open_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_count_;
}
