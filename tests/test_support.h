#pragma once
// Shared fixtures of the test suite: a recording host sink, a fake clock, frame builders
// and a device attached to an in-memory line.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "device_clock.h"
#include "halvik_presk_qm412c.h"
#include "host_sink.h"
#include "memory_transport.h"
#include "modbus_crc.h"
#include "modbus_frame.h"
#include "smd_controller.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct ThresholdBoolCall {
  int level;
  std::string signal_name, alarm_id, value_text, alarm_text;
  bool alarmed;
  unsigned short flag;
};
struct CheckThresholdCall {
  std::string id, name;
  float value;
  int flag;
};
struct AoReportCall {
  std::string signal_id;
  float value;
};

// Records every call the host layer delivers.
class RecordingSink : public HostSink {
 public:
  void on_publish(std::uint32_t, int kind, const unsigned char* data, int length,
                  bool flag) override;
  void on_history(std::uint32_t, const unsigned char* data, int length) override;
  bool on_check_threshold(std::uint32_t, const std::string& id, const std::string& name,
                          float value, int flag) override;
  void on_check_threshold_bool(std::uint32_t, int level, const std::string& signal_name,
                               const std::string& alarm_id, const std::string& value_text,
                               const std::string& alarm_text, bool alarmed,
                               unsigned short flag) override;
  void on_ao_report(std::uint32_t, const std::string& signal_id, float value) override;
  bool on_batch(std::uint32_t, const std::vector<rule_value>& batch) override;
  int on_control(std::uint32_t, int code, const void* in, int in_length, void* out, int capacity,
                 int& size) override;
  void on_error(std::uint32_t, const std::string& reason) override;

  struct Published {
    int kind;
    Bytes data;
    bool flag;
  };
  std::vector<Published> published;
  std::vector<Bytes> history;
  std::vector<CheckThresholdCall> checks;
  bool check_threshold_result = false;
  std::vector<ThresholdBoolCall> threshold_bools;
  std::vector<AoReportCall> ao_reports;
  std::vector<std::vector<rule_value>> batches;
  bool batch_result = false;
  std::vector<int> control_codes;
  int control_result = 0;
  std::vector<std::string> errors;
};

// A clock the test sets; both faces move together.
class FakeClock : public DeviceClock {
 public:
  boost::posix_time::ptime local_now() const override { return local; }
  std::time_t epoch_now() const override { return epoch; }
  boost::posix_time::ptime local{boost::gregorian::date(2024, 3, 5),
                                 boost::posix_time::time_duration(7, 4, 9)};
  std::time_t epoch = 1709622249;
  void advance(long seconds) {
    local += boost::posix_time::seconds(seconds);
    epoch += seconds;
  }
};

// A meter device on an in-memory line, with a recording sink and a fake clock.
struct Rig {
  Rig();
  ~Rig();
  RecordingSink sink;
  MemoryTransport line;
  FakeClock clock;
  std::shared_ptr<SMDController> controller;
  std::unique_ptr<HALVIK_PRESK_QM412C> device;
};

// Frames, with their CRC.
Bytes with_crc(Bytes body);
Bytes read_request(std::uint8_t address, std::uint8_t function, std::uint16_t start,
                   std::uint16_t count);
Bytes read_response(std::uint8_t address, std::uint8_t function,
                    const std::vector<std::uint16_t>& registers);
// Registers that carry `values` as float32, low word first, as the meter sends them.
std::vector<std::uint16_t> float_registers(const std::vector<float>& values);

// One whole round of the default plan: the round-start request, then six responses whose
// floats are base, base + 1, ... and whose ratios are ratio_base, ratio_base + 1, ...
std::vector<Bytes> round_frames(float base, std::uint16_t ratio_base);
// Drives the frames through `process`; returns the results.
std::vector<int> drive(HALVIK_PRESK_QM412C& device, const std::vector<Bytes>& frames);

// The record's bytes.
Bytes record_bytes(const HALVIK_PRESK_QM412C& device);

// Captures standard output while alive.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string text();

 private:
  std::streambuf* old_;
  std::ostringstream* buffer_;
};
std::vector<std::string> lines(const std::string& text);

// JSON text of a test; a test failure when it is no JSON.
Json::Value parse_json(const std::string& text);

// Swallows standard output while alive, from any thread: a buffer with no state of its own.
class DiscardStdout {
 public:
  DiscardStdout() : old_(std::cout.rdbuf(&buf_)) {}
  ~DiscardStdout() { std::cout.rdbuf(old_); }
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  class DiscardBuf : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  DiscardBuf buf_;
  std::streambuf* old_;
};

// Makes the named locale the process's global one (as a host may at start) while alive;
// fails the test when the locale is not installed.
class GlobalLocale {
 public:
  explicit GlobalLocale(const char* name);
  ~GlobalLocale();
  GlobalLocale(const GlobalLocale&) = delete;
  GlobalLocale& operator=(const GlobalLocale&) = delete;

 private:
  std::locale previous_;
};

}  // namespace testing_support
