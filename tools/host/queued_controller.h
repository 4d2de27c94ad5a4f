#pragma once
// The bench host's controller. The line has one owner, the polling thread: a frame that a
// device hands over on another thread (a register write asked for by a control command)
// waits in a queue until the owner sends it between two reads.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "smd_controller.h"

class QueuedController : public SMDController {
 public:
  using SMDController::SMDController;

  // The owner opens and closes the line; a device asking for its port gets its state.
  bool open_port() override;
  void close_port() override {}
  bool send_frame(const std::uint8_t* frame, std::size_t length) override;

  // The owner's side: the oldest queued frame, if any.
  bool take(std::vector<std::uint8_t>* frame);

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> queue_;
};
