#pragma once
// The outcome of one operation on a byte link, as a value: what happened, and for a failure
// the operating system's own words. Formatted into text only where it is shown.
#include <cstddef>
#include <string>

#include "smd_api.h"

enum class LinkStatus {
  ok,
  timed_out,  // nothing arrived within the time-out
  stopped,    // the owner's stop signal was raised during a wait
  not_open,   // the link is closed
  hung_up,    // the other end went away (POLLHUP, EIO): close and reopen
  vanished,   // the device is gone (unplugged, its path no longer there): close and reopen
  io_error,   // any other failure of the operating system on an open link: close and reopen
  busy,       // open: another process holds the device
  refused,    // open: the device cannot be set up as asked (not a serial line, RS-485, speed)
};

SMD_API const char* link_status_text(LinkStatus status);

struct SMD_API LinkResult {
  LinkStatus status = LinkStatus::ok;
  std::size_t length = 0;  // bytes received (receive only)
  int os_error = 0;        // errno of the failure, 0 when there was none
  std::string detail;      // what failed, e.g. "/dev/ttyUSB0: read: Input/output error (EIO)"

  bool ok() const { return status == LinkStatus::ok; }
  // The line is of no more use until it is closed and opened again.
  bool line_lost() const {
    return status == LinkStatus::hung_up || status == LinkStatus::vanished ||
           status == LinkStatus::io_error;
  }
  // "hang-up: /dev/ttyUSB0: read: Input/output error (EIO)"; the bare status text when
  // there is no detail.
  std::string text() const;

  static LinkResult failure(LinkStatus status, std::string detail, int os_error = 0);
};

// "Input/output error (EIO)": the system's message for `os_error` and its symbolic name.
SMD_API std::string os_error_text(int os_error);
