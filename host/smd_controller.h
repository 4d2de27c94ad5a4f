#pragma once
// The host's controller of a group of devices: it owns the link to the meters and the
// sink that receives what the devices publish. Devices reach it through the weak pointer
// that Init hands them.
#include <cstddef>
#include <cstdint>

#include "smd_api.h"

class HostSink;
class Transport;

class SMD_API SMDController {
 public:
  explicit SMDController(HostSink* sink = nullptr, Transport* line = nullptr);
  virtual ~SMDController();
  SMDController(const SMDController&) = delete;
  SMDController& operator=(const SMDController&) = delete;

  HostSink& sink();
  Transport* line() const { return line_; }
  void set_sink(HostSink* sink) { sink_ = sink; }
  void set_line(Transport* line) { line_ = line; }

  // A device asks for its port; the default opens the link.
  virtual bool open_port();
  virtual void close_port();
  // A device hands a request frame to the line (a register write, for instance). The
  // default sends it at once; a host whose line is owned by a polling thread queues it.
  virtual bool send_frame(const std::uint8_t* frame, std::size_t length);

 private:
  HostSink* sink_;
  Transport* line_;
};
