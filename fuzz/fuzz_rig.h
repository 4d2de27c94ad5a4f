#pragma once
// A meter device for one fuzz input: attached to an in-memory line and a host that checks
// what it is handed, on a clock that moves one second whenever it is read, with standard
// output swallowed. A broken invariant aborts, which the fuzzer and the suite both see.
#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include "device_clock.h"
#include "halvik_presk_qm412c.h"
#include "host_sink.h"
#include "memory_transport.h"
#include "smd_controller.h"

namespace qm412c_fuzz {

constexpr std::uint32_t kDataId = 17;

// Prints what broke and aborts.
void require(bool ok, const char* what);

class CheckingSink : public HostSink {
 public:
  void on_publish(std::uint32_t, int kind, const unsigned char* data, int length,
                  bool flag) override;
  void on_history(std::uint32_t, const unsigned char* data, int length) override;
};

class TickingClock : public DeviceClock {
 public:
  boost::posix_time::ptime local_now() const override;
  std::time_t epoch_now() const override;

 private:
  mutable long ticks_ = 0;
};

class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  class Discard : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  Discard discard_;
  std::streambuf* old_;
};

struct FuzzRig {
  FuzzRig();
  ~FuzzRig();

  // The device's own invariants: a step it can be in, a write outcome it can report, the
  // data id where InitSetting stamped it.
  void check() const;
  // A whole round of well-formed frames through `process`.
  void round(float base);

  QuietStdout quiet;
  CheckingSink sink;
  MemoryTransport line;
  TickingClock clock;
  std::shared_ptr<SMDController> controller;
  std::unique_ptr<HALVIK_PRESK_QM412C> device;
};

// Well-formed frames, CRC included.
std::vector<std::uint8_t> request_frame(std::uint8_t function, std::uint16_t start,
                                        std::uint16_t count);
std::vector<std::uint8_t> response_frame(const std::vector<std::uint16_t>& registers);
std::vector<std::uint8_t> write_reply_frame(std::uint8_t function, std::uint16_t reg,
                                            std::uint16_t value);

}  // namespace qm412c_fuzz
