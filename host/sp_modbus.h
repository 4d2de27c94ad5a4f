#pragma once
// The host's Modbus RTU device: parses responses into `payload_` and hands them to the
// device's `process_payload`; builds write requests.
#include <atomic>
#include <cstdint>
#include <string>

#include "modbus_context.h"
#include "modbus_frame.h"
#include "modbus_settings.h"
#include "smd_api.h"
#include "smd_sp_device.h"

class SMD_API SPModbus : public SMDSPDevice {
 public:
  enum tab_type { TAB_BITS = 0, TAB_INPUT_BITS, TAB_REGISTERS, TAB_INPUT_REGISTERS };

  SPModbus();
  ~SPModbus() override;

  bool InitSetting(const Json::Value& settings) override;
  int process(unsigned char* frame, unsigned int length) override;
  // Called with the register data of a valid response in `payload_`; `length` is the
  // number of 16-bit registers it holds.
  virtual int process_payload(tab_type tab, unsigned int length) = 0;
  // The host's error operation, for every refused frame: the line "SPModbus get error",
  // and the reason to the host.
  virtual int on_error(int code, const char* reason);

  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  // The host's own route for write replies (8-byte frames, which a device's `process` may
  // take for requests): validates the reply to the pending write and delivers it to
  // `process_payload`: after function 6, word 0 is the value echoed; after function 16,
  // word 0 is 16 and word 1 the count confirmed. Returns process_payload's result, or -1
  // when the frame was refused (then on_error has it).
  int deliver_write_reply(const unsigned char* frame, unsigned int length);
  // The line owner tells the parser what the outstanding read asked for, so that a
  // response of another size is refused; an expectation of all zeros checks nothing. A
  // read sent also ends the wait for a write's reply that never came.
  void expect_response(const smd::ResponseExpectation& expect) {
    expect_ = expect;
    pending_write_.store(0);
  }

  const ModbusSettings& modbus_settings() const { return settings_; }
  const std::string& setting_error() const { return setting_error_; }
  int step() const { return step_; }
  const unsigned char* payload() const { return payload_; }
  std::uint8_t pending_write_function() const { return pending_write_.load(); }

 protected:
  static constexpr std::size_t kPayloadBytes = 2 * smd::kMaxReadRegisters;

  // A device that refuses settings the base would take says why here.
  void refuse_settings(const std::string& why) { setting_error_ = why; }

  // Set by the control commands on the host's control thread and by the step machine on
  // the receive thread.
  std::atomic<int> step_{0};
  unsigned char payload_[kPayloadBytes] = {};
  ModbusContext* modbus_ctx_;

 private:
  int refuse(smd::FrameResult result, std::uint8_t exception_code);

  ModbusContext ctx_;
  ModbusSettings settings_;
  std::string setting_error_;
  smd::ResponseExpectation expect_;
  // Function code of the write awaiting its reply: set by a write on the control thread,
  // cleared by its reply on the receive thread.
  std::atomic<std::uint8_t> pending_write_{0};
};
