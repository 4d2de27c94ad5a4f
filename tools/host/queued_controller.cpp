/*
 * Hands frames from other threads to the line's owner: send_frame() copies each into a queue under
 * the mutex, and take() pops the oldest.
 */
#include "queued_controller.h"

#include "transport.h"

bool QueuedController::open_port() {
  return line() != nullptr && line()->is_open();
}

bool QueuedController::send_frame(const std::uint8_t* frame, std::size_t length) {
  if (frame == nullptr || length == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.emplace_back(frame, frame + length);
  // True means queued, not yet sent.
  return true;
}

bool QueuedController::take(std::vector<std::uint8_t>* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  *frame = std::move(queue_.front());
  queue_.pop_front();
  return true;
}
