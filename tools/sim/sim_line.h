#pragma once
// The simulator's end of the line: a pseudo-terminal of its own, or a serial device. A
// pseudo-terminal can vanish (its master closed: whoever holds the other end sees a
// hang-up) and come back as a new one; its path then changes, so `link` names a symbolic
// link that always points at the current one.
#include <modbus/modbus.h>

#include <string>

namespace sim {

class SimLine {
 public:
  SimLine() = default;
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // A new pseudo-terminal in raw mode; with `link` not empty, that link points at it.
  bool open_pty(const std::string& link, std::string* error);
  // A serial device at this baud and framing (`parity` 'N', 'E' or 'O').
  bool open_device(const std::string& device, int baud, char parity, int stop_bits,
                   std::string* error);

  int fd() const;
  // The path to give a client: the link, else the pseudo-terminal or the device.
  const std::string& path() const { return link_.empty() ? path_ : link_; }
  bool is_pty() const { return device_ == nullptr; }

  // Closes the pseudo-terminal and removes the link.
  void vanish();
  // After vanish: a new pseudo-terminal, the link pointed at it.
  bool reopen(std::string* error) { return open_pty(link_, error); }

 private:
  void close_pty();
  bool point_link(std::string* error);

  int master_ = -1;
  int slave_ = -1;  // held open so that the line never hangs up between two clients
  std::string path_;
  std::string link_;
  modbus_t* device_ = nullptr;
};

}  // namespace sim
