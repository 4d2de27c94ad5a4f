#pragma once
// POSIX serial line (termios), raw mode, 8 data bits. A reply whose length is known from its
// request is read to that length, with a byte time-out between bytes; a frame of unknown
// length ends at the Modbus RTU silence of 3.5 characters, which also separates requests.
// The line is opened for this process alone: an advisory lock (flock) on the device, and the
// terminal's exclusive mode.
#include <chrono>
#include <string>
#include <utility>

#include "smd_api.h"
#include "transport.h"

// The kernel's RS-485 mode, for UARTs whose transceiver direction the kernel switches.
struct Rs485Config {
  bool enabled = false;
  bool rts_on_send = true;  // RTS level while sending (true: high)
  bool rts_after_send = false;
  int delay_before_send_ms = 0;
  int delay_after_send_ms = 0;
};

// Between two bytes of one reply. An FTDI adapter hands bytes over every 16 ms (its default
// latency timer) and others at their own pace; 50 ms is three such periods, so a reply in
// bursts or with a meter's pause inside it is read whole even on a loaded machine, while a
// reply cut short costs only 50 ms more than a silence would.
constexpr int kDefaultByteTimeoutMs = 50;

struct SerialConfig {
  // The line's framing; the other members keep their defaults.
  SerialConfig(std::string device_path = std::string(), int baud_rate = 9600,
               char parity_mode = 'N', int stop = 1)
      : device(std::move(device_path)), baud(baud_rate), parity(parity_mode), stop_bits(stop) {}

  std::string device;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 1;  // 1 or 2
  int byte_timeout_ms = kDefaultByteTimeoutMs;
  bool exclusive = true;  // lock the device and set the terminal's exclusive mode
  Rs485Config rs485;
};

class SMD_API SerialPort : public Transport {
 public:
  explicit SerialPort(SerialConfig config);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the configured path, resolved anew on every open (a /dev/serial/by-id link that
  // now points to another tty is followed). Refusals: vanished (no such device), busy
  // (another process holds it: "<path>: in use by process 1234 (name)"), refused (not a
  // serial line, RS-485 mode not taken, speed).
  bool open() override;
  void close() override;
  bool is_open() const override;
  bool send(const std::uint8_t* frame, std::size_t length) override;
  long receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) override;
  LinkResult receive_reply(std::uint8_t* buffer, std::size_t capacity, const ReplyShape& shape,
                           int timeout_ms) override;
  void discard_input() override;

  const std::string& last_error() const { return last_result().detail; }
  // The device the path led to at the last open ("/dev/ttyUSB1" for a by-id link).
  const std::string& device_path() const { return device_path_; }
  // Bits on the wire per character: start, 8 data, parity, stop.
  int bits_per_char() const;
  // Silence that ends a frame, in microseconds: 3.5 characters, and at least 1750 us above
  // 19200 baud as Modbus RTU fixes it.
  long frame_gap_us() const;

  static bool baud_supported(int baud);

 private:
  enum class Wait { ready, timed_out, stopped, failed };
  using Clock = std::chrono::steady_clock;

  // Waits for `events` on the line (or only for the stop signal when `events` is 0) until
  // `deadline`.
  Wait wait_until(short events, Clock::time_point deadline, short* revents);
  LinkResult read_frame(std::uint8_t* buffer, std::size_t capacity, const ReplyShape* shape,
                        int timeout_ms);
  bool drain(std::size_t length);
  LinkResult os_failure(const char* what, int error) const;
  LinkResult hang_up() const;
  bool open_failed(LinkResult r, int fd);
  bool set_rs485(int fd);

  SerialConfig config_;
  int fd_ = -1;
  std::string device_path_;
  Clock::time_point last_activity_{};  // the last byte sent or received
};
