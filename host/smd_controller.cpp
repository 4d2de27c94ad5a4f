/*
 * Forwards port and frame calls to the line; without one, opening and sending return false and
 * closing does nothing.
 */
#include "smd_controller.h"

#include "host_sink.h"
#include "transport.h"

namespace {
// Lets sink() return a reference even when no sink is set.
HostSink g_null_sink;
}

SMDController::SMDController(HostSink* sink, Transport* line) : sink_(sink), line_(line) {}
SMDController::~SMDController() = default;

HostSink& SMDController::sink() {
  return sink_ != nullptr ? *sink_ : g_null_sink;
}

bool SMDController::open_port() {
  return line_ != nullptr && line_->open();
}

void SMDController::close_port() {
  if (line_ != nullptr) line_->close();
}

bool SMDController::send_frame(const std::uint8_t* frame, std::size_t length) {
  return line_ != nullptr && line_->send(frame, length);
}
