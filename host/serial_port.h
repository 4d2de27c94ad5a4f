#pragma once
// POSIX serial line (termios), raw mode, 8 data bits; frames end at the Modbus RTU
// silence of 3.5 characters.
#include <string>

#include "smd_api.h"
#include "transport.h"

struct SerialConfig {
  std::string device;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 1;  // 1 or 2
};

class SMD_API SerialPort : public Transport {
 public:
  explicit SerialPort(SerialConfig config);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool open() override;
  void close() override;
  bool is_open() const override;
  bool send(const std::uint8_t* frame, std::size_t length) override;
  long receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) override;
  void discard_input() override;

  const std::string& last_error() const { return error_; }
  // Bits on the wire per character: start, 8 data, parity, stop.
  int bits_per_char() const;
  // Silence that ends a frame, in microseconds: 3.5 characters, and at least 1750 us above
  // 19200 baud as Modbus RTU fixes it.
  long frame_gap_us() const;

  static bool baud_supported(int baud);

 private:
  SerialConfig config_;
  int fd_ = -1;
  std::string error_;
};
